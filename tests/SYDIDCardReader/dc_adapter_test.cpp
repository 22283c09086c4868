// The DC adapter's command queue and card-read relay on a driven clock, with
// a scripted reader device: what goes to the reader, what each callback
// hears, the package time-out, stop-all and its re-entrant callers, and the
// relay's steps.
#include <gtest/gtest.h>

#include "SYDIDCardReader/bluetooth_dc_adapter.h"
#include "SYDIDCardReader/dc_card_message.h"
#include "SYDIDCardReader/dc_frame.h"
#include "dc_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "records/id2txt.h"
#include "sim/radio/sim_radio.h"

namespace {

using namespace std::chrono_literals;

// A reader link that records what the adapter sends.
class ScriptedDev : public BlueToothDev {
 public:
  explicit ScriptedDev(DCLinkManager* m) : BlueToothDev(kTypeBLE, m) {}
  std::string name() const override { return "RUV-SIM"; }
  std::string uuid() const override { return "00000000-0000-0000-0000-0000000000D1"; }
  // Nothing travels further than this list; a test plays the reader's side itself through reply()
  // or dcLinkDevDidDataRecv().
  void sendData(const LinkBytes& data) override { sent.push_back(data); }
  std::vector<Bytes> sent;
};

// The callback's error pointer is copied into an optional, so it can be examined after the
// callback has returned. A null pointer becomes nullopt.
struct Heard {
  DCResult result;
  std::optional<DCError> error;
};

class Reads : public DevDelegate {
 public:
  void didReadIdCardResult(bool ok, const ReadResult& result) override { reads.emplace_back(ok, result); }
  std::vector<std::pair<bool, ReadResult>> reads;
};

class DcAdapterTest : public ::testing::Test {
 protected:
  // Uses clock, so clock must stay declared before scoped in the member list below.
  DcAdapterTest() : scoped(clock) {}
  void SetUp() override {
    platform::settings().reset();
    platform::RunLoop::main().cancelAll();
    // The socket is one shared object, and the adapter becomes its delegate. It is reset before
    // and after each test so that nothing carries over.
    MySocket::sharedInstance().resetForTesting();
    radio = std::make_shared<sim::radio::SimRadio>();
    manager = std::make_unique<DCLinkManager>(radio);
    platform::RunLoop::main().runFor(10ms);  // Bluetooth powers on
    // The adapter works on the manager by reference. The manager is therefore made first here and
    // destroyed second in TearDown.
    adapter = std::make_unique<BlueToothDCAdapter>(*manager, protocol);
    adapter->setDevDelegate(&reads);
    dev = std::make_shared<ScriptedDev>(manager.get());
    dev->setState(2);
    manager->setSelectedDev(dev);
  }
  void TearDown() override {
    adapter.reset();
    manager.reset();
    MySocket::sharedInstance().resetForTesting();
    platform::RunLoop::main().cancelAll();
    platform::settings().reset();
  }
  // One recorder can serve several commands; heard then lists their outcomes in the order the
  // callbacks ran. It captures the fixture, so it must not be called once the test is over.
  DCCallback record() {
    return [this](const DCResult& r, const DCError* e) {
      heard.push_back({r, e ? std::optional<DCError>(*e) : std::nullopt});
    };
  }
  // Encodes the payload as the reader would and hands it straight to the adapter. No loop has to
  // turn, so the effects can be checked on the next line.
  void reply(std::uint8_t module, std::uint8_t func, const Bytes& payload) {
    adapter->dcLinkDevDidDataRecv(*dev, protocol.encodeEncryModuleFunc(payload, 0, module, func));
  }
  Bytes frame(std::uint8_t module, std::uint8_t func, const Bytes& data) {
    return protocol.encodeEncryModuleFunc(data, 0, module, func);
  }
  // A decoding-server reply around a payload.
  static Bytes serverReply(const Bytes& payload, std::uint8_t status = 0) {
    // A 28-byte header, the payload and a closing 0x7F. Bytes 24 and 25 hold the payload size plus
    // 4, low byte first: the 9 bytes of relay(2, 3, {0x01}) give 13, stored as 0x0D 0x00. A status
    // other than 0 in byte 20 makes the read fail.
    Bytes r(28, 0);
    r[0] = 0x7E;
    r[12] = 0x12;
    r[13] = 0x34;
    r[20] = status;
    const std::size_t v = payload.size() + 4;
    r[24] = v & 0xFF;
    r[25] = v >> 8;
    r.insert(r.end(), payload.begin(), payload.end());
    r.push_back(0x7F);
    return r;
  }

  platform::ManualClock clock;
  platform::ScopedClock scoped;
  std::shared_ptr<sim::radio::SimRadio> radio;
  DCProtocol protocol{"0123456789012345678901234567890123456789"};
  std::unique_ptr<DCLinkManager> manager;
  std::unique_ptr<BlueToothDCAdapter> adapter;
  std::shared_ptr<ScriptedDev> dev;
  Reads reads;
  std::vector<Heard> heard;
};

// Written out by hand, so the encoder is checked against fixed bytes and not against itself. After
// eight 0x55 bytes and 0x04 comes a length, low byte first, that counts from the next byte up to
// the one before the final 0x06. Here it is 6: 00, module 00, function 01, the payload 53 and two
// check bytes.
const Bytes kHandshake = hexBytes("5555555555555555 04 0600 00 00 01 53 46D4 06");
const Bytes kIccidRequest = hexBytes("5555555555555555 04 0500 00 03 0F EB87 06");

TEST_F(DcAdapterTest, HandshakeGoesFirstOncePerConnection) {
  adapter->readICCID(record());
  ASSERT_EQ(dev->sent, std::vector<Bytes>{kHandshake});
  // The payload 0x00 accepts the handshake, and within this same call the waiting ICCID request
  // goes out.
  reply(0, 1, {0x00});
  EXPECT_TRUE(adapter->hasHandShake());
  ASSERT_EQ(dev->sent.size(), 2u);
  EXPECT_EQ(dev->sent[1], kIccidRequest);
  EXPECT_TRUE(heard.empty());  // the handshake passes nothing to the command's callback
  // A status byte 0, a length of 3 and the characters 38 39 38, which read as "898".
  reply(3, 0x0F, hexBytes("00 03 383938"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(std::get<std::string>(heard[0].result), "898");
  // A second command on the same connection goes out at once.
  adapter->checkSIM(record());
  // Three frames in all means no second handshake was sent for this command.
  ASSERT_EQ(dev->sent.size(), 3u);
  EXPECT_EQ(dev->sent[2], frame(3, 0x0A, {0x00}));
  reply(3, 0x0A, {0x00, 0x00});
  EXPECT_EQ(std::get<long>(heard.back().result), 0);
  EXPECT_EQ(adapter->queued(), 0u);
}

TEST_F(DcAdapterTest, FailuresEndInStopAll) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* domain;
    int code;
  };
  // No case answers the handshake beforehand, so each failure strikes while the handshake is
  // outstanding and both commands wait behind it. The 41 s of the last case go just past the 40 s
  // time-out.
  const Case cases[] = {
      {"handshake refused", [&] { reply(0, 1, {0x01}); }, "握手失败", -200},
      {"reply of another command", [&] { reply(3, 0x0A, {0x00, 0x00}); }, "参数不匹配", -100},
      {"disconnection", [&] { adapter->dcLinkManagerDisConnection(*manager, *dev); }, "连接被终止", -200},
      {"lost reply", [&] { platform::RunLoop::main().runFor(41s); }, "请求超时", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    dev->sent.clear();
    // The reader is selected afresh in each round, whatever the round before did to the selection.
    manager->setSelectedDev(dev);
    adapter->readICCID(record());
    adapter->writeSMSCallback("+8613800000000", record());
    c.fail();
    // Only the current package's callback hears it; the queue is empty.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].error->domain, c.domain);
    EXPECT_EQ(heard[0].error->code, c.code);
    EXPECT_EQ(adapter->queued(), 0u);
    EXPECT_EQ(adapter->curPackage(), nullptr);
    EXPECT_FALSE(adapter->hasHandShake());
    // Nothing of it goes out later.
    const auto sent = dev->sent.size();
    // A late handshake acceptance must not release the ICCID request that was dropped. The 60 s
    // that follow are longer than the time-out, so a timer left running would show up as a second
    // entry in heard.
    reply(0, 1, {0x00});
    platform::RunLoop::main().runFor(60s);
    EXPECT_EQ(dev->sent.size(), sent);
    EXPECT_EQ(heard.size(), 1u);
  }
}

TEST_F(DcAdapterTest, PackageTimeOutSetting) {
  platform::CapturingLogSink sink;
  struct Case { double setting; double fires; bool warned; };
  // Settings under 40 s are raised to 40 and logged: 30 and 12 both fire at 40, while 45 is taken
  // as it is. The setting is changed on a living adapter, so it has to be read when a command
  // starts and not when the adapter is made.
  for (const Case c : {Case{45, 45, false}, Case{30, 40, true}, Case{12, 40, true}}) {
    platform::settings().set(BlueToothDCAdapter::kCommandTimeoutSetting, c.setting);
    sink.clear();
    heard.clear();
    reply(0, 1, {0x00});  // nothing current: ignored
    adapter->readICCID(record());
    // Half a second before the deadline nothing may have been heard, and one second later the
    // error must be there. For 40 s this pins the time-out between 39.5 and 40.5 s.
    platform::RunLoop::main().runFor(platform::secondsF(c.fires - 0.5));
    EXPECT_TRUE(heard.empty()) << c.setting;
    platform::RunLoop::main().runFor(1s);
    ASSERT_EQ(heard.size(), 1u) << c.setting;
    EXPECT_EQ(heard[0].error->code, -1);
    EXPECT_EQ(sink.contains("dc.commandTimeoutSeconds"), c.warned);
  }
}

TEST_F(DcAdapterTest, StopAllCallbackMayQueueAtOnce) {
  reply(0, 1, {0x00});
  adapter->readICCID(record());
  reply(0, 1, {0x00});
  ASSERT_TRUE(adapter->hasHandShake());
  // The IMSI write fails with an error; its callback queues the SMS write,
  // which must be sent, stay current and get its own reply.
  adapter->writeIMSICallback("460001234567890", [this](const DCResult&, const DCError* e) {
    ASSERT_NE(e, nullptr);
    adapter->writeSMSCallback("+8613800000000", record());
  });
  reply(3, 0x0A, {0x00, 0x00});  // a reply that does not match: stop-all
  ASSERT_NE(adapter->curPackage(), nullptr);
  EXPECT_EQ(adapter->curPackage()->func, 0x0C);
  // The SMS payload is the length of the number, 14 or 0E 00 with the low byte first, followed by
  // its characters including the plus sign.
  EXPECT_EQ(dev->sent.back(), frame(3, 0x0C, hexBytes("0E00 2B38363133383030303030303030")));
  reply(3, 0x0C, {0x00});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(std::get<long>(heard[0].result), 1);
}

TEST_F(DcAdapterTest, NoSelectedReaderFailsAtOnce) {
  manager->setSelectedDev(nullptr);
  adapter->readICCID(record());
  // The loop has not been turned since the call, so the callback must have run inside readICCID()
  // itself.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].error->domain, "连接被终止");
  EXPECT_EQ(heard[0].error->code, -200);
  EXPECT_EQ(adapter->queued(), 0u);
  EXPECT_EQ(adapter->curPackage(), nullptr);
}

TEST_F(DcAdapterTest, InitMakesItsOwnStack) {
  // The fixture's adapter goes first, so the one made here is alone in claiming the shared
  // socket's delegate. TearDown resets the empty pointer without harm.
  adapter.reset();
  BlueToothDCAdapter own;
  EXPECT_EQ(own.manager().delegate(), &own);
  EXPECT_EQ(MySocket::sharedInstance().socketDelegate(), &own);
  DCError heardError;
  own.readICCID([&](const DCResult&, const DCError* e) { heardError = *e; });
  EXPECT_EQ(heardError.code, -200);  // no reader selected
}

TEST_F(DcAdapterTest, SimCommandBytes) {
  reply(0, 1, {0x00});
  adapter->readICCID(record());
  reply(0, 1, {0x00});
  // Completes the ICCID command. Without this reply the IMSI write would wait in the queue and
  // dev->sent.back() would still be the ICCID request.
  reply(3, 0x0F, hexBytes("00 01 38"));
  adapter->writeIMSICallback("460001234567890", record());
  // The braces make a vector with one element of value 15, the digit count, not 15 zeros. With the
  // digits it has 16 bytes, and the command carries that block twice, 32 bytes in all.
  Bytes imsi{15};
  for (char c : std::string("460001234567890")) imsi.push_back(static_cast<std::uint8_t>(c));
  Bytes twice = imsi;
  twice.insert(twice.end(), imsi.begin(), imsi.end());
  EXPECT_EQ(dev->sent.back(), frame(3, 0x0B, twice));
  // A status other than 0 is not an error for the callback: it hears the number 0, where a status
  // of 0 gives 1.
  reply(3, 0x0B, {0x01});
  EXPECT_EQ(std::get<long>(heard.back().result), 0);
}

// ---- Relay ----

Bytes relay(std::uint8_t dir, std::uint8_t func, const Bytes& data) {
  // Start byte, direction, function, data length with the low byte first, data, checksum and 0x7F:
  // 8 bytes more than the data. relay(3, 1, {0x00, 0xAA}) begins 7E 03 01 02 00 00 AA.
  Bytes f{0x7E, dir, func, static_cast<std::uint8_t>(data.size() & 0xFF), static_cast<std::uint8_t>(data.size() >> 8)};
  f.insert(f.end(), data.begin(), data.end());
  // The checksum leaves out the start byte and covers direction to the end of the data, so it must
  // be taken before its own bytes are added.
  const std::uint16_t crc = DCProtocol::CalcCrc16PInDataNInLen(0, f.data() + 1, static_cast<int>(f.size() - 1));
  f.push_back(crc & 0xFF);
  f.push_back(crc >> 8);
  f.push_back(0x7F);
  return f;
}

Bytes cardPayload(std::uint8_t status, std::size_t cut = 0) {
  records::Id2Txt t{.name = "王五", .sexCode = "1", .nationCode = "01", .birthYear = "1970",
                    .birthMonth = "01", .birthDay = "01", .address = "某地",
                    .idNumber = "110101197001010011", .authority = "某局", .validFrom = "20100101",
                    .validTo = "20300101"};
  Bytes msg = dccard::buildCardMessage(status, records::buildId2Txt(t), Bytes(1024, 0x11));
  // The cut is made before the length is written below, so a shortened message still declares its
  // true size. The adapter then has to notice that the message itself is too short.
  msg.resize(msg.size() - cut);
  // The header resembles that of relay(), but no checksum comes between the message and the
  // closing 0x7F.
  Bytes p{0x7E, 0x04, 0x04, static_cast<std::uint8_t>(msg.size() & 0xFF), static_cast<std::uint8_t>(msg.size() >> 8)};
  p.insert(p.end(), msg.begin(), msg.end());
  p.push_back(0x7F);
  return p;
}

TEST_F(DcAdapterTest, RelayRunsToTheCard) {
  // The photo request goes nowhere here: no service listens.
  platform::settings().set("dc.photo.url", "http://127.0.0.1:9");
  // The relay starts without a handshake: the first frame the reader gets is already the relay
  // request.
  EXPECT_TRUE(adapter->readIdCard());
  ASSERT_EQ(dev->sent.size(), 1u);
  EXPECT_EQ(dev->sent[0], hexBytes("5555555555555555 04 0D00 00 0D 01 7E0501000075 8B7F 7441 06"));
  EXPECT_EQ(dc::stepCounter.load(), 1);
  // Seven reader messages, each answered by the server.
  for (int step = 1; step <= 7; ++step) {
    // Each reader message moves the counter up by one, from 1 to 8 over the loop. The seventh is
    // left unanswered here, because its answer is the card payload after the loop; at step 8 that
    // payload is taken as the card.
    adapter->dcLinkDevDidDataRecv(*dev, frame(0x0D, 1, relay(3, 1, {0x00, 0xAA})));
    EXPECT_EQ(dc::stepCounter.load(), step + 1);
    EXPECT_EQ(adapter->relayState(), BlueToothDCAdapter::RelayState::WaitingServer);
    if (step < 7) {
      adapter->socketDidRecv(serverReply(relay(2, 3, {0x01})));
      // The server's wrapping is gone and the relay frame inside goes to the reader unchanged,
      // packed as module 0x0D, function 1.
      EXPECT_EQ(dev->sent.back(), frame(0x0D, 1, relay(2, 3, {0x01})));
    }
  }
  adapter->socketDidRecv(serverReply(cardPayload(0)));
  ASSERT_EQ(reads.reads.size(), 1u);
  EXPECT_TRUE(reads.reads[0].first);
  const auto& dict = std::get<records::TextDictionary>(reads.reads[0].second);
  EXPECT_EQ(dict.at("Name"), "王五");
  // The record was built with sex code "1", so the dictionary holds the decoded text and not the
  // code.
  EXPECT_EQ(dict.at("Sex"), "男");
  // Late messages of this read are dropped.
  adapter->socketDidRecv(serverReply(cardPayload(0)));
  adapter->dcLinkDevDidDataRecv(*dev, frame(0x0D, 1, relay(3, 1, {0x00})));
  EXPECT_EQ(reads.reads.size(), 1u);
}

TEST_F(DcAdapterTest, RelayFailures) {
  struct Case {
    const char* name;
    Bytes firstReaderMessage;
    std::optional<Bytes> server;  // the server's answer after one relayed message
    ReadResult expected;
  };
  const Case cases[] = {
      {"refused first step", relay(3, 1, {0x01, 0x00}), std::nullopt, std::string("-4")},
      {"first step without status", Bytes{0x7E, 0x03, 0x01, 0x00, 0x00}, std::nullopt, std::monostate{}},
      {"server error", relay(3, 1, {0x00, 0x01, 0x02}), serverReply(relay(2, 3, {0x01}), 0x31), std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reads.reads.clear();
    adapter->readIdCard();
    // Counted after the start request has gone out, so the later comparison shows that a failed
    // read sends the reader nothing more.
    const auto sent = dev->sent.size();
    // The relay splitter needs the relay frame's five header bytes and its length.
    adapter->dealReaderResultError(c.firstReaderMessage, nullptr);
    if (c.server) adapter->socketDidRecv(*c.server);
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_FALSE(reads.reads[0].first);
    EXPECT_EQ(reads.reads[0].second, c.expected);
    EXPECT_EQ(dev->sent.size(), sent);
    EXPECT_EQ(adapter->relayState(), BlueToothDCAdapter::RelayState::Idle);
    // A read refused at its first message never leaves step 1. The server case is left out because
    // its reader message was accepted and had already moved the counter on.
    if (!c.server) EXPECT_EQ(dc::stepCounter.load(), 1);
  }
}

TEST_F(DcAdapterTest, CardMessageRules) {
  platform::settings().set("dc.photo.url", "http://127.0.0.1:9");
  // Leaves the relay at step n, waiting for the server: n - 1 reader messages, with a server
  // answer between them but none after the last. toStep(3) sends two messages and one answer.
  auto toStep = [&](int n) {
    adapter->readIdCard();
    for (int i = 1; i < n; ++i) {
      adapter->dealReaderResultError(relay(3, 1, {0x00, 0x01}), nullptr);
      if (i + 1 < n) adapter->socketDidRecv(serverReply(relay(2, 3, {0x01})));
    }
  };
  // At step 3 the card payload goes to the reader bare.
  toStep(3);
  adapter->socketDidRecv(serverReply(cardPayload(0)));
  EXPECT_TRUE(reads.reads.empty());
  // Bare means without the module 0x0D frame that ordinary relay messages get: the reader receives
  // exactly the payload bytes.
  EXPECT_EQ(dev->sent.back(), cardPayload(0));
  // Above step 7: status not 0, a short message and a length past the
  // payload are failed reads.
  for (const Bytes& p : {cardPayload(1), cardPayload(0, 1), [] {
         Bytes b = cardPayload(0);
         // Raises the low byte of the declared length, so the header promises more bytes than
         // follow it.
         b[3] = 0xFF;
         return b;
       }()}) {
    reads.reads.clear();
    // Eight reader messages bring the counter to 9, past the limit from which a card payload is
    // decoded instead of passed on to the reader.
    toStep(9);
    adapter->socketDidRecv(serverReply(p));
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_FALSE(reads.reads[0].first);
    EXPECT_EQ(reads.reads[0].second, ReadResult{});
  }
}

}  // namespace
