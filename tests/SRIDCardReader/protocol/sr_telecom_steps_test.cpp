// The telecom steps against the simulated telecom reader, on virtual time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "SRIDCardReader/protocol/btreader.h"
#include "SRIDCardReader/protocol/session_crypto.h"
#include "SRIDCardReader/codec/sm4.h"
#include "SRIDCardReader/protocol/telecom_keys.h"
#include "SRIDCardReader/protocol/tlv.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/sr/engine_reader.h"
#include "sim_transport.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using sim::sr::Fault;
using test::counting;
using test::hex;
using test::runOnWorker;
using test::SimTransport;
using test::toHex;

// The settings are global, so they are reset first and nothing set by an earlier test reaches
// fromSettings(). Kind and factory are changed on the returned struct, not in the settings, so
// other readers built later still see the defaults.
sim::sr::ReaderConfig telecomConfig(const std::string& factory) {
  platform::settings().reset();
  auto c = sim::sr::ReaderConfig::fromSettings();
  c.kind = sim::sr::ReaderConfig::Kind::Telecom;
  c.factory = factory;
  return c;
}

// The cipher for both directions of step frames, always under stepKey(). Only whole 16-byte blocks
// are processed and the rest is copied as it is: of 20 bytes, 16 are ciphered and the last 4 stay
// plain.
Bytes sm4(const Bytes& in, bool encrypt) {
  const Key16 key = stepKey();
  Sm4Context ctx;
  encrypt ? sm4SetKeyEnc(ctx, key.data()) : sm4SetKeyDec(ctx, key.data());
  Bytes out = in;
  // Works in place on the copy. ECB treats each block on its own, which is why the tests can
  // decrypt just the first block of a longer frame.
  sm4CryptEcb(ctx, encrypt ? SM4_ENCRYPT : SM4_DECRYPT, static_cast<int>(out.size() & ~std::size_t{15}),
              out.data(), out.data());
  return out;
}

// The SAM server's frame: 55 AA, length, cmd, 00, data (first whole blocks SM4-encrypted), check.
Bytes serverFrame(std::uint8_t cmd, const Bytes& plainData) {
  const Bytes data = sm4(plainData, true);
  // The length goes low byte first and counts cmd, the 00 and the data, but not the check byte: 16
  // data bytes give 18, sent as 12 00.
  Bytes f = {0x55, 0xAA, static_cast<std::uint8_t>(data.size() + 2), static_cast<std::uint8_t>((data.size() + 2) >> 8), cmd, 0};
  f.insert(f.end(), data.begin(), data.end());
  // A fixed byte fills the place of the check; nothing here computes one from the frame.
  f.push_back(0x11);
  return f;
}

// Runs the driver's telecom steps for one factory name, the test parameter, against a simulated
// reader. The blocking driver calls go through runOnWorker, and the helpers turn their buffer and
// length results into Bytes that can be compared.
class TelecomTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The main run loop is shared by all tests in the process, so tasks left by an earlier one are
    // dropped before this one starts.
    platform::RunLoop::main().cancelAll();
    const Bytes zero(16, 0);  // the SAM server's reader key: the reader's is the mask itself
    reader.setKey(zero.data());
  }
  void TearDown() override {
    // Runs what is still pending for five seconds of clock time while the reader and the transport
    // exist, then drops the rest. gtest calls TearDown before it destroys the fixture, so no task
    // can run later against dead members.
    platform::RunLoop::main().runFor(5s);
    platform::RunLoop::main().cancelAll();
  }
  // Returns the driver's code and cuts the buffer to the length it reported. The length starts at
  // 0, so a call that succeeds without delivering a frame shows up as code 0 with an empty frame.
  int open(Bytes* frame, DevInfo* info = nullptr) {
    std::vector<std::uint8_t> buf(300);
    std::uint16_t len = 0;
    int rc = 0;
    runOnWorker([&] { rc = reader.read_dlwx0ResponseReslen(info, buf, &len); });
    frame->assign(buf.begin(), buf.begin() + len);
    return rc;
  }
  // Runs the A4 step when which is 2 and the A5 step otherwise. After a failure the frame is
  // emptied whatever length was reported, so callers have to check the code before they index into
  // it.
  int step(int which, const Bytes& in, Bytes* frame) {
    std::vector<std::uint8_t> buf(5000);
    std::uint16_t len = 0;
    int rc = 0;
    runOnWorker([&] {
      rc = which == 2 ? reader.read_dlwx2InlenOutbufOutlen(in.data(), in.size(), buf, &len)
                      : reader.read_dlwx3InlenOutbufOutlen(in.data(), in.size(), buf, &len);
    });
    frame->assign(buf.begin(), buf.begin() + (rc == 0 ? len : 0));
    return rc;
  }

  // The order matters: members are built from the top down and destroyed in reverse, so the manual
  // clock is in place before the transport and the reader exist and stays until both are gone.
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  SimTransport transport{telecomConfig(GetParam())};
  btreader reader{transport};
};

TEST_P(TelecomTest, OpenCardDerivesTheSessionKeyAndAnswersTheOpenFrame) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // separates the X-SR names (mode 1) from the others (mode 2).
  const bool xsr = GetParam().rfind("X-SR", 0) == 0;
  DevInfo info{};
  Bytes frame;
  ASSERT_EQ(open(&frame, &info), 0);
  EXPECT_EQ(reader.readerMode(), xsr ? 1 : 2);
  EXPECT_EQ(reader.sessionKey(), transport.engine().sessionKey()) << "both sides derive the same key";
  // Without this check the comparison above would also pass if both sides had simply kept the
  // initial key.
  EXPECT_NE(reader.sessionKey(), initialSessionKey());
  // The manufacturer and the date are read with a fixed length, so they need no terminating null;
  // the serial number is read up to its null.
  EXPECT_EQ(std::string(info.mfrs, 4), GetParam().substr(0, 4));
  EXPECT_EQ(std::string(info.sn), "1A3B5C7D9E");
  EXPECT_EQ(std::string(info.Product_date, 8), "20260105");

  // B1 (8) and B2 (16): as TLV 90/A0 (mode 2) or the payload itself (mode 1): 28 data bytes.
  ASSERT_EQ(frame.size(), 35u);
  // The length 1e 00 is 30: the 28 data bytes, the command byte 90 and the 00 after it. With 55
  // AA, the two length bytes and the end byte the frame comes to 35.
  EXPECT_EQ(toHex(Bytes(frame.begin(), frame.begin() + 6)), "55aa1e009000");
  // SM4 over (28 + 7) rounded down to 16 = 32 bytes: the first block lies inside the frame.
  const Bytes first = sm4(Bytes(frame.begin() + 6, frame.begin() + 22), false);
  // Both modes carry the same eight serial bytes after a length of 08; only the tag differs, B1
  // against 90.
  EXPECT_EQ(toHex(Bytes(first.begin(), first.begin() + 10)), std::string(xsr ? "b108" : "9008") + "5a1700003c010203");
}

// Sends the same 16 input bytes through both steps after one open. The mode found by that open
// decides which answers to expect, so the steps can't be run before it.
TEST_P(TelecomTest, A4AndA5StepsRelaySealedAndAnswerTlv) {
  Bytes frame;
  ASSERT_EQ(open(&frame), 0);
  const bool xsr = reader.readerMode() == 1;
  const Bytes input = counting(16, 0x30);
  Bytes a4;
  ASSERT_EQ(step(2, serverFrame(0xA4, input), &a4), 0);
  // Byte 4 holds the command, after 55 AA and the two length bytes.
  EXPECT_EQ(a4[4], 0xA4);
  if (xsr) {
    // Mode 1: the data go to the reader unchanged (still encrypted) in a plain relay.
    EXPECT_EQ(a4.back(), 0xFF);
  } else {
    ASSERT_EQ(a4.size(), 27u);  // TLV A4 08 .. A6 08 .. = 20 bytes
    const Bytes plain = sm4(Bytes(a4.begin() + 6, a4.begin() + 22), false);
    // Only 15 of the 16 input bytes enter the fold; the last one is left out.
    const Bytes fold = sim::sr::foldTo8(Bytes(input.begin(), input.begin() + 15));
    EXPECT_EQ(toHex(Bytes(plain.begin(), plain.begin() + 10)), "a408" + toHex(fold));
    // The single SM4 block covers frame bytes 6 to 21. Of the 20 data bytes the last four, at 22
    // to 25, follow in plain, and byte 26 is the end byte.
    EXPECT_EQ(toHex(Bytes(a4.begin() + 22, a4.begin() + 26)), "55667788") << "past the span: plain";
    EXPECT_EQ(a4.back(), 0xFE);
  }

  Bytes a5;
  ASSERT_EQ(step(3, serverFrame(0xA5, input), &a5), 0);
  EXPECT_EQ(a5[4], 0xA5);
  // Seven bytes are not data: six of header and the end byte.
  const std::size_t dataLen = a5.size() - 7;
  // The helper leaves a tail shorter than a block alone, so the result has the same length as the
  // payload and TLV offsets can be used on it directly.
  const Bytes data = sm4(Bytes(a5.begin() + 6, a5.end() - 1), false);
  const auto cfg = transport.engine().config();
  const std::uint8_t textTag = xsr ? 0xB5 : 0xA1;
  auto text = tlvFind(textTag, data.data(), dataLen);
  // Stops the test here if the tag is absent, because the next line dereferences the result.
  ASSERT_TRUE(text);
  EXPECT_EQ(Bytes(data.begin() + text->offset, data.begin() + text->offset + text->length), cfg.id2Txt);
  if (!xsr) {
    EXPECT_FALSE(tlvFind(0xA7, data.data(), dataLen)) << "B8 absent: no A7";
    EXPECT_EQ(tlvFind(0xA2, data.data(), dataLen)->length, 1024u);
    EXPECT_EQ(tlvFind(0xA3, data.data(), dataLen)->length, 16u);
  }
}

// Test names allow letters, digits and "_" only.
std::string readerName(const ::testing::TestParamInfo<std::string>& info) {
  // Turns "X-SR01" into "X_SR01". gtest also needs the names within a suite to differ, so two
  // factories must not become equal once their other characters are replaced.
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// One factory for each mode: TCRD01 opens in mode 2, X-SR01 in mode 1.
INSTANTIATE_TEST_SUITE_P(Readers, TelecomTest, ::testing::Values("TCRD01", "X-SR01"), readerName);

// A suite of its own, so that these tests can have their own parameter list; they expect the
// frames of mode 2.
class TelecomFaultTest : public TelecomTest {};

// One long scenario on a single reader: failed opens, opens without a usable card, then relays in
// the session of the last good open. Each part starts from the state the previous one left, so the
// order can't be changed freely.
TEST_P(TelecomFaultTest, OpenAndRelayFaults) {
  Bytes frame;
  struct OpenCase {
    Fault fault;
    int rc;
  };
  // The last entry clears the fault and expects 0, which shows that the same reader opens again
  // after four failures in a row.
  for (OpenCase c : {OpenCase{Fault::StatusNonZero, -3}, OpenCase{Fault::StatusBit7, -3},
                     OpenCase{Fault::ShortInfo, -3}, OpenCase{Fault::Silence, -3},
                     OpenCase{Fault::None, 0}}) {
    SCOPED_TRACE(sim::sr::toText(c.fault));
    transport.engine().setFault(c.fault);
    EXPECT_EQ(open(&frame), c.rc);
  }

  transport.engine().setFault(Fault::ShortCardAnswer);
  // Seeded with one byte, so the emptiness checked below must come from this call and not from an
  // earlier one.
  frame = {1};
  EXPECT_EQ(open(&frame), 0) << "an open-card reply of 30 bytes";
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(reader.readerMode(), 0);
  transport.engine().setFault(Fault::None);

  // A missing card is no error at this level: the code is 0, and only the empty frame and mode 0
  // tell it from a good open.
  transport.engine().setNoCard(true);
  EXPECT_EQ(open(&frame), 0);
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(reader.readerMode(), 0);
  Bytes out;
  EXPECT_EQ(step(3, serverFrame(0xA5, counting(16)), &out), -1) << "mode 0 has no A5 step";
  transport.engine().setNoCard(false);
  // Opens again with a card present, because the relays below need the mode and the session key
  // that this sets.
  ASSERT_EQ(open(&frame), 0);

  struct RelayCase {
    Fault fault;
    Bytes payload;
    int rc;
  };
  // Each row without a fault must answer 0, whatever its payload. The others separate -1 from -3,
  // and the same fault appears with different payloads, so fault and payload count together.
  const std::vector<RelayCase> relays = {
      {Fault::None, hex("02aa"), 0},
      {Fault::StatusBit7, hex("02aa"), -1},
      {Fault::StatusZero, hex("f2aa"), -3},
      {Fault::None, hex("f2aa"), 0},
      {Fault::None, hex("0084000008"), 0},
      {Fault::Sw6A82, hex("00a4000002"), -1},
      {Fault::BadPadding, hex("f1"), -3},
      {Fault::BadPadding, hex("00b0000010"), -3},
  };
  for (const auto& c : relays) {
    SCOPED_TRACE(std::string(sim::sr::toText(c.fault)) + " " + toHex(c.payload));
    transport.engine().setFault(c.fault);
    std::vector<std::uint8_t> resp(3000);
    std::uint16_t len = 0;
    // Starts at 1, a code that no row expects, so a call that set nothing would be noticed.
    int rc = 1;
    runOnWorker([&] { rc = reader.trans_idApdulenResponseResponse_len(c.payload.data(), c.payload.size(), resp, &len); });
    EXPECT_EQ(rc, c.rc);
  }
  // A wrong session key fails the reply's decryption or its 90 00 test.
  transport.engine().setFault(Fault::WrongSessionKey);
  std::vector<std::uint8_t> resp(3000);
  std::uint16_t len = 0;
  int rc = 0;
  const Bytes apdu = hex("00a4000002");
  runOnWorker([&] { rc = reader.trans_idApdulenResponseResponse_len(apdu.data(), apdu.size(), resp, &len); });
  // Only the sign is checked, since the wrong key may be noticed at either of the two places and
  // these needn't share a code.
  EXPECT_LT(rc, 0);

  // A sealed sub-step's failed relay answers -1.
  transport.engine().setFault(Fault::StatusZero);
  // Limited to mode 2, where the A4 step is made of sealed sub-steps; mode 1 passes the data on in
  // a plain relay.
  if (reader.readerMode() == 2) EXPECT_EQ(step(2, serverFrame(0xA4, counting(16)), &out), -1);
  // Server frames too short for a step.
  transport.engine().setFault(Fault::None);
  // A complete frame of 7 bytes, but its length of 2 covers only cmd and 00, so it has no data.
  // The next one ends right after 55 AA.
  EXPECT_EQ(step(2, hex("55aa0200a400a4"), &out), -1);
  EXPECT_EQ(step(3, hex("55aa"), &out), -1);
}

TEST_P(TelecomFaultTest, MissingTagsAreAppendedEmpty) {
  transport.engine().setFault(Fault::MissingTag);
  Bytes frame;
  ASSERT_EQ(open(&frame), 0);
  // 90 08 <serial> A0 00: 12 data bytes. The open frame's SM4 span, (12 + 7)
  // rounded down to 16, reaches 3 bytes past the frame: the block is the data,
  // the last byte FE and zeros, and only its first 13 cipher bytes are sent.
  ASSERT_EQ(frame.size(), 19u);
  const Bytes block = sm4(hex("90085a1700003c010203a000" "fe000000"), true);
  // The 13 bytes include the place of the end byte, so FE itself goes out encrypted. A block cut
  // to 13 bytes can't be decrypted, which is why the expected block is encrypted here instead of
  // opening the frame.
  EXPECT_EQ(Bytes(frame.begin() + 6, frame.end()), Bytes(block.begin(), block.begin() + 13));
  const Bytes input = counting(16, 0x30);
  Bytes a4;
  ASSERT_EQ(step(2, serverFrame(0xA4, input), &a4), 0);
  // A4 08 <fold> A6 00: 12 bytes, no SM4.
  ASSERT_EQ(a4.size(), 19u);
  // Offset 16 is the 6 header bytes plus the 10 bytes of A4 08 and its value.
  EXPECT_EQ(test::toHex(Bytes(a4.begin() + 16, a4.begin() + 18)), "a600");
}

// Tests both sides of the limit at which the A4 answer gets its first SM4 block.
TEST_P(TelecomFaultTest, A4AnswerOf18DataBytesIsPlainAnd19HasOneSm4Block) {
  Bytes frame;
  ASSERT_EQ(open(&frame), 0);
  const Bytes input = counting(16, 0x30);
  const Bytes fold15 = Bytes(input.begin(), input.begin() + 15);
  // The data are 2 + b3 bytes for A4 and 2 + 8 for A6, so 6 gives 18 and 7 gives 19.
  for (std::size_t b3 : {6u, 7u}) {
    SCOPED_TRACE(b3);
    transport.engine().setA4Length(b3);
    Bytes a4;
    ASSERT_EQ(step(2, serverFrame(0xA4, input), &a4), 0);
    Bytes tlv = hex("a4");
    tlv.push_back(static_cast<std::uint8_t>(b3));
    const Bytes fold = sim::sr::foldTo(fold15, b3);
    tlv.insert(tlv.end(), fold.begin(), fold.end());
    tlv.insert(tlv.end(), {0xA6, 0x08});
    tlv.insert(tlv.end(), sim::sr::kCardChallenge.begin(), sim::sr::kCardChallenge.end());
    ASSERT_EQ(a4.size(), tlv.size() + 7);
    const Bytes data(a4.begin() + 6, a4.end() - 1);
    if (tlv.size() == 18) {
      EXPECT_EQ(data, tlv) << "18 data bytes: no SM4";
    } else {
      // With 19 data bytes the block ends inside the A6 value, so the two parts are compared
      // separately: 16 after decryption and 3 as sent.
      EXPECT_EQ(sm4(Bytes(data.begin(), data.begin() + 16), false), Bytes(tlv.begin(), tlv.begin() + 16));
      EXPECT_EQ(Bytes(data.begin() + 16, data.end()), Bytes(tlv.begin() + 16, tlv.end())) << "the other 3 plain";
    }
  }
}

TEST_P(TelecomFaultTest, CloseAndBeep) {
  int rc = 1;
  runOnWorker([&] { rc = reader.close_dlwx_reader(); });
  EXPECT_EQ(rc, 0);
  transport.engine().setFault(Fault::StatusNonZero);
  runOnWorker([&] { rc = reader.close_dlwx_reader(); });
  EXPECT_EQ(rc, -3);
  transport.engine().setFault(Fault::None);
  runOnWorker([&] { reader.setBeep(); });
  // setBeep() gives no result to check, so the proof is the last request that reached the engine.
  EXPECT_EQ(transport.engine().received().back(), hex("0b00000500"));
}

INSTANTIATE_TEST_SUITE_P(Readers, TelecomFaultTest, ::testing::Values("TCRD01"), readerName);

// Covers good values, values of the wrong type and an unknown fault name. The last two must leave
// the default in place and log a warning instead of failing.
TEST(SimReaderSettings, ValuesApplyAndWrongTypesWarn) {
  platform::settings().reset();
  auto& s = platform::settings();
  s.set("sr.sim.reader.kind", "telecom");
  s.set("sr.sim.reader.serial", "ZZ01");
  s.set("sr.sim.reader.voltage", 3.9);
  s.set("sr.sim.reader.apdu", {{"00b0000002", "abcd9000"}});
  s.set("sr.sim.reader.fault", "split");
  // A number where text is expected. The default factory is kept and the warning names the key;
  // the text given for noCard below is treated the same way.
  s.set("sr.sim.reader.factory", 12);
  s.set("sr.sim.reader.noCard", "yes");
  // Has to exist before fromSettings() runs, as the warnings are logged during that call.
  platform::CapturingLogSink log;
  const auto c = sim::sr::ReaderConfig::fromSettings();
  EXPECT_EQ(c.kind, sim::sr::ReaderConfig::Kind::Telecom);
  EXPECT_EQ(c.serial, "ZZ01");
  EXPECT_EQ(c.voltage, 3.9);
  EXPECT_EQ(c.apdu.at(hex("00b0000002")), hex("abcd9000"));
  EXPECT_EQ(c.fault, Fault::Split);
  EXPECT_EQ(c.factory, "X-SR01");
  EXPECT_FALSE(c.noCard);
  EXPECT_TRUE(log.contains("sr.sim.reader.factory"));
  EXPECT_TRUE(log.contains("sr.sim.reader.noCard"));
  // The reader key counts as secret although this test never sets it, so the mark doesn't depend
  // on a value being present.
  EXPECT_TRUE(s.isSecret("sr.sim.reader.readerKey"));
  // Right type but unknown name: the fault becomes None, and the warning quotes the value itself.
  s.set("sr.sim.reader.fault", "sometimes");
  EXPECT_EQ(sim::sr::ReaderConfig::fromSettings().fault, Fault::None);
  EXPECT_TRUE(log.contains("sometimes"));
  platform::settings().reset();
}

// The default settings give an SR reader, which answers the 55 AA frame but not the typed frame of
// the telecom form.
TEST(TelecomSrReader, SrReaderStaysSilentOnTypedFrames) {
  platform::settings().reset();
  sim::sr::ReaderEngine engine(sim::sr::ReaderConfig::fromSettings());
  EXPECT_FALSE(engine.answer(hex("0100000500")));
  EXPECT_TRUE(engine.answer(hex("55aa0200900090")));
}

// The simulated reader takes requests by their forms: 55 AA frames and the
// typed frames 01 to 0B. The beep after an F3 read is one 5-byte request, and
// what follows it is answered.
TEST(SimReaderFraming, EachRequestEndsWhereItsFormSays) {
  // Collects the replies and runs delayed work at once, ignoring the delay, so they can be counted
  // as soon as received() returns.
  struct Link : sim::sr::ReaderLink {
    std::vector<Bytes> replies;
    void reply(const Bytes& b) override { replies.push_back(b); }
    void after(platform::Duration, std::function<void()> fn) override { fn(); }
  };
  struct Case {
    const char* name;
    // Each piece is one call of received(), so a case can join two requests in one delivery or
    // split one over two. In the split case 55aa0200 announces 2 bytes, and the second piece
    // brings these and the check.
    std::vector<const char*> pieces;
    std::size_t replies;  // the SR reader answers only the 55 AA frames
  } cases[] = {
      {"beep, then open", {"0b00000500", "55aa0200900090"}, 1},
      {"beep and open in one piece", {"0b0000050055aa0200900090"}, 1},
      {"close, beep, open, open", {"0a00000500", "0b00000500", "55aa0200900090", "55aa0200900090"}, 2},
      {"noise, then open", {"ff00", "55aa0200900090"}, 1},
      {"open split after its length", {"55aa0200", "900090"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::settings().reset();
    // A new reader for each case, so that bytes held back from an incomplete request can't run
    // into the next one.
    sim::sr::EngineReader reader(sim::sr::ReaderConfig::fromSettings());
    Link link;
    for (const char* piece : c.pieces) reader.received(hex(piece), link);
    EXPECT_EQ(link.replies.size(), c.replies);
  }
}

}  // namespace
}  // namespace sr
