// The RUV facade against simulated DC readers (over Bluetooth LE and over an
// accessory session), the simulated DC decoding server and the simulated
// photo service, on a driven clock: card reads with their time-out and
// restart rule, the SIM operations, and the faults of each peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SYDIDCardReader/photo_client.h"
#include "SYDIDCardReader/syd_id_card_reader.h"
#include "dc_stack_support.h"
#include "dc_runaway_guard.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/sim_radio.h"
#include "sim/servers/dc_decoding_server.h"
#include "sim/servers/photo_service.h"
#include "sim/serialgatt/card_reply.h"
#include "records/text.h"

namespace {

using namespace std::chrono_literals;
using sim::dc::SimFault;

class Recorder : public SYDIDCardReaderDelegate {
 public:
  void didUpdatePeripheralList(const std::vector<RUVMyPeripheralPtr>& list) override { listed = list; }
  void failedBackWithError(const DCError& error) override {
    events.push_back("failed " + std::to_string(error.code) + (error.domain.empty() ? "" : " domain"));
  }
  void successBackWithData(const ReadCardData& data) override {
    if (const auto* d = std::get_if<records::TextDictionary>(&data)) {
      events.push_back("card " + d->at("Name"));
    } else {
      bitmapSize = std::get<std::vector<std::uint8_t>>(data).size();
      bitmapOnMain = std::this_thread::get_id() == mainThread;
      bitmaps.fetch_add(1);
    }
  }
  void ReadICCIDsuccessBackWithData(const SYDIDReadCardInfo& info, const std::string& code) override {
    events.push_back("iccid " + info.ICCID + " " + code);
  }
  void writeCardResultBackWithData(const SYDIDReadCardInfo& info, const DCError* error) override {
    events.push_back("write " + std::to_string(info.writeCardResult) + " " + std::to_string(info.messageResult) +
                     (error ? " error" : ""));
  }
  void blueToothConnectSuccessBack() override { ++connected; }

  std::vector<RUVMyPeripheralPtr> listed;
  std::vector<std::string> events;
  std::atomic<std::size_t> bitmapSize{0};
  std::atomic<bool> bitmapOnMain{true};
  std::atomic<int> bitmaps{0};
  int connected = 0;
  std::thread::id mainThread = std::this_thread::get_id();
};

enum class Link { Ble, Accessory };

class RuvFacadeTest : public ::testing::TestWithParam<Link> {
 protected:
  RuvFacadeTest() : scoped(clock) {}
  void SetUp() override {
    radio = dc_test::freshDcStack();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(photos.start());
    platform::settings().set(photo::kUrlSetting, photos.url());
    platform::settings().set("dc.server.port", server.port());
    if (GetParam() == Link::Ble) {
      auto r = sim::dc::DcBleReader::make("RUV-U53-01", "AA:BB:CC:00:00:31");
      radio->addPeripheral(r);
      core = &r->core();
    } else {
      auto r = sim::dc::DcAccessoryReader::make("RUV-U53-02", "SN-0002");
      radio->attachAccessory(r);
      core = &r->core();
    }
    facade = &SYDIDCardReader::instance();
    run(100ms);  // Bluetooth powers on
    facade->setDelegate(&rec);
    facade->setServerIpAndPortSerVerSndIpAndPortSnd("127.0.0.1", server.port(), "127.0.0.1", server.port());
    facade->refreshDeviceList();
    run(2s);
    ASSERT_FALSE(rec.listed.empty());
    entry = *rec.listed.front();
    ASSERT_TRUE(facade->setLisentPeripheral(entry));
    run(2s);
    ASSERT_EQ(rec.connected, 1);
    guard.rebase();
  }
  void TearDown() override {
    SYDIDCardReader::resetForTesting();
    run(100ms);
    server.stop();
    photos.stop();
    dc_test::clearDcStack();
  }
  // Runs of the driven clock that end the test when the stack runs away.
  void run(platform::Duration d) { guard.run(d); }
  bool runUntil(const std::function<bool()>& done, platform::Duration limit) { return guard.runUntil(done, limit); }
  // Runs until the delegate has heard n events (at most `limit`).
  void runUntilEvents(std::size_t n, platform::Duration limit = 60s) {
    runUntil([&] { return rec.events.size() >= n; }, limit);
  }

  platform::ManualClock clock;
  platform::ScopedClock scoped;
  std::shared_ptr<sim::radio::SimRadio> radio;
  sim::servers::DcDecodingServer server;
  sim::servers::PhotoService photos;
  sim::dc::DcReaderCore* core = nullptr;
  SYDIDCardReader* facade = nullptr;
  Recorder rec;
  RUVMyPeripheral entry;
  dc_test::RunawayGuard guard;
};

std::string cardName() { return records::trimBlanks(sim::serialgatt::defaultCard().name); }

TEST_P(RuvFacadeTest, ReadsTheCardThenTheBitmapOffTheMainThread) {
  facade->startScaleCard(30);
  runUntilEvents(1);
  for (const auto& v : server.violations()) ADD_FAILURE() << v;
  ASSERT_EQ(rec.events, std::vector<std::string>{"card " + cardName()});
  for (int i = 0; i < 50 && rec.bitmaps.load() == 0; ++i) run(100ms);
  EXPECT_EQ(rec.bitmaps.load(), 1);
  EXPECT_EQ(rec.bitmapSize.load(), 38862u);
  EXPECT_FALSE(rec.bitmapOnMain.load());
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();
  EXPECT_TRUE(photos.violations().empty());
  // The time-out that fires after the delivered card reports nothing.
  run(40s);
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST_P(RuvFacadeTest, StartFailures) {
  server.stop();
  MySocket::sharedInstance().doDisconnectSocket();
  facade->startScaleCard(30);
  EXPECT_EQ(rec.events, std::vector<std::string>{"failed -11"});
  EXPECT_EQ(core->readStarts(), 0);
  rec.events.clear();
  facade->RUVDisConnect();
  run(1s);
  facade->readSimICCID("123");
  facade->writeSimCardWithNo("460001234567890", "+8613800000000");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"failed -1", "failed -1"}));
}

TEST_P(RuvFacadeTest, RefusedFirstStepEndsWithoutRestart) {
  core->setFault(sim::dc::Fault::Refused);
  facade->startScaleCard(30);
  runUntilEvents(1);
  run(40s);
  EXPECT_EQ(rec.events, std::vector<std::string>{"failed -4"});
  EXPECT_EQ(core->readStarts(), 1);
}

TEST_P(RuvFacadeTest, SilentReaderTimesOutAndLateFramesAreDropped) {
  core->setFault(sim::dc::Fault::Silence);
  const auto start = clock.now();
  facade->startScaleCard(30);
  runUntilEvents(1);
  EXPECT_EQ(rec.events, std::vector<std::string>{"failed -7"});
  EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), 30.0, 0.2);
  EXPECT_EQ(facade->dcAdapter().relayState(), BlueToothDCAdapter::RelayState::Idle);
}

// A card message arriving at step 7 is still relayed to the reader as a
// bare payload (the expected violation) and the read times out with no card;
// the next read with a sound server reads the card.
TEST_P(RuvFacadeTest, CardMessageAtStep7IsRelayedNotDecoded) {
  server.setFault(sim::servers::DcServerFault::CardAtStep7);
  radio->clearWriteViolations();
  const auto start = clock.now();
  facade->startScaleCard(30);
  runUntilEvents(1);
  EXPECT_EQ(rec.events, std::vector<std::string>{"failed -7"});
  EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), 30.0, 0.2);
  EXPECT_EQ(core->readStarts(), 1);
  EXPECT_EQ(server.cardsAnswered(), 1);
  // The bare card payload: 7E 04 04, n = 1285, the message, CRC, 7F. Over
  // Bluetooth LE the link drops a write that long; over the accessory
  // session the reader gets it whole and ignores it.
  const std::size_t payloadSize = 1285 + 8;
  if (GetParam() == Link::Ble) {
    const auto dropped = radio->writeViolations();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].length, payloadSize);
  } else {
    const auto bare = core->bareRelayFrames();
    ASSERT_EQ(bare.size(), 1u);
    ASSERT_EQ(bare[0].size(), payloadSize);
    EXPECT_EQ((std::vector<std::uint8_t>(bare[0].begin(), bare[0].begin() + 5)),
              (std::vector<std::uint8_t>{0x7E, 0x04, 0x04, 0x05, 0x05}));
  }
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();

  server.setFault(sim::servers::DcServerFault::None);
  rec.events.clear();
  facade->startScaleCard(30);
  runUntilEvents(1);
  EXPECT_EQ(rec.events, std::vector<std::string>{"card " + cardName()});
}

// A card message one byte short fails that attempt without a report; the
// facade restarts the read, which reads the card once the server is sound.
TEST_P(RuvFacadeTest, ShortCardMessageFailsTheAttemptAndTheReadRestarts) {
  server.setFault(sim::servers::DcServerFault::ShortCardMessage);
  facade->startScaleCard(30);
  runUntil([&] { return server.cardsAnswered() == 1; }, 30s);
  ASSERT_EQ(server.cardsAnswered(), 1);
  server.setFault(sim::servers::DcServerFault::None);
  runUntilEvents(1);
  EXPECT_EQ(rec.events, std::vector<std::string>{"card " + cardName()});
  EXPECT_EQ(core->readStarts(), 2);
  EXPECT_EQ(server.cardsAnswered(), 2);
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();
}

TEST_P(RuvFacadeTest, FailedAttemptsRestartWithinTheCallersTimeOut) {
  struct Case { double failAt; double expectTimeoutAt; };
  // 5 s in: a fresh 15 s; 25 s in: only the 5 s left.
  for (const Case c : {Case{5, 20}, Case{25, 30}}) {
    SCOPED_TRACE(c.failAt);
    rec.events.clear();
    core->setFault(sim::dc::Fault::Silence);
    const int starts = core->readStarts();
    const auto start = clock.now();
    facade->startScaleCard(30);
    run(platform::secondsF(c.failAt));
    facade->didReadIdCardResult(false, std::monostate{});  // the server refused an attempt
    runUntilEvents(1);
    ASSERT_EQ(rec.events, std::vector<std::string>{"failed -7"});
    EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), c.expectTimeoutAt, 0.2);
    EXPECT_EQ(core->readStarts(), starts + 2);
    run(1s);
  }
}

TEST_P(RuvFacadeTest, IccidWriteAndCheckAgain) {
  facade->readSimICCID("123");
  runUntilEvents(1);
  ASSERT_EQ(rec.events.back(), "iccid 89860012345678901234 0");
  facade->writeSimCardWithNo("460001234567890", "+8613800000000");
  runUntilEvents(2);
  ASSERT_EQ(rec.events.back(), "write 1 1");
  EXPECT_EQ(core->simCard().state().imsi, "460001234567890");
  EXPECT_EQ(core->simCard().state().smsCentre, "+8613800000000");
  facade->readSimICCID("123");
  runUntilEvents(3);
  EXPECT_EQ(rec.events.back(), "iccid 89860012345678901234 1");
  EXPECT_TRUE(core->simCard().violations().empty());
}

TEST_P(RuvFacadeTest, SimFaults) {
  struct Case {
    const char* name;
    SimFault fault;
    std::uint8_t func;
    bool write;
    std::vector<std::string> expected;
    double within;  // seconds
  };
  const Case cases[] = {
      {"no sim", SimFault::NoSim, 0, false, {"failed -1"}, 2},
      {"handshake refused", SimFault::HandshakeRefused, 0, false, {"failed -1"}, 2},
      {"check fails", SimFault::FailStatus, 0x0A, false, {"iccid 89860012345678901234 -1"}, 2},
      {"check short", SimFault::ShortReply, 0x0A, false, {"iccid 89860012345678901234 -1"}, 2},
      {"iccid short", SimFault::ShortReply, 0x0F, false, {"failed -1"}, 2},
      // The second ICCID reply meets the check as the current command.
      {"iccid doubled", SimFault::ReplyDoubled, 0x0F, false, {"iccid 89860012345678901234 -1"}, 2},
      {"check doubled", SimFault::ReplyDoubled, 0x0A, false, {"iccid 89860012345678901234 0"}, 2},
      {"iccid of another module", SimFault::OtherModule, 0x0F, false, {"failed -1"}, 2},
      {"iccid lost", SimFault::ReplyLost, 0x0F, false, {"failed -20"}, 16},
      {"check lost", SimFault::ReplyLost, 0x0A, false, {"iccid 89860012345678901234 -1"}, 41},
      {"imsi fails", SimFault::FailStatus, 0x0B, true, {"write 0 1"}, 2},
      {"sms fails", SimFault::FailStatus, 0x0C, true, {"write 1 0"}, 2},
      {"sms lost", SimFault::ReplyLost, 0x0C, true, {"write 1 0 error"}, 41},
      {"imsi lost", SimFault::ReplyLost, 0x0B, true, {"failed -20"}, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.events.clear();
    core->simCard().setState({});
    core->simCard().setFault(c.fault, c.func);
    // A fresh connection for each case: the handshake comes first again.
    facade->RUVDisConnect();
    run(1s);
    ASSERT_TRUE(facade->setLisentPeripheral(entry));
    run(2s);
    const auto start = clock.now();
    if (c.write) facade->writeSimCardWithNo("460001234567890", "+8613800000000");
    else facade->readSimICCID("123");
    runUntilEvents(c.expected.size(), platform::secondsF(c.within));
    EXPECT_EQ(rec.events, c.expected);
    EXPECT_LE(std::chrono::duration<double>(clock.now() - start).count(), c.within);
    // The SIM time-outs: 15 s for the ICCID read, 30 s for the write.
    if (c.expected == std::vector<std::string>{"failed -20"})
      EXPECT_GE(std::chrono::duration<double>(clock.now() - start).count(), c.within - 1.1);
    // Nothing more comes, and a lost IMSI write never reaches the card later.
    run(60s);
    EXPECT_EQ(rec.events, c.expected);
    if (c.fault == SimFault::ReplyLost && c.func == 0x0B) EXPECT_EQ(core->simCard().state().smsCentre, "");
    core->simCard().setFault(SimFault::None);
    EXPECT_EQ(facade->dcAdapter().queued(), 0u);
  }
}

TEST_P(RuvFacadeTest, DropMidCommandFailsTheCommand) {
  core->simCard().setFault(SimFault::DropMidCommand, 0x0F);
  facade->readSimICCID("123");
  runUntilEvents(1, 5s);
  EXPECT_EQ(rec.events, std::vector<std::string>{"failed -1"});
  EXPECT_EQ(facade->dcAdapter().queued(), 0u);
  EXPECT_FALSE(facade->dcAdapter().hasHandShake());
}

// A SIM operation started while a read relays: each gets its own one answer.
// The read goes on and delivers its card; a read that cannot complete ends
// with its own time-out at 30 s, or, when the SIM operation still runs then
// (a lost reply keeps it waiting for its command's 40 s time-out), right
// after the SIM operation's answer.
TEST_P(RuvFacadeTest, AReadOverlappedByASimOperationIsAnsweredToo) {
  constexpr double kWithTheSimAnswer = -1;
  struct Case {
    const char* name;
    bool write;
    bool readFails;
    SimFault simFault;
    std::uint8_t func;
    std::vector<std::string> expected;
    double readFailsAt;  // seconds after the read's start, or kWithTheSimAnswer
  };
  const Case cases[] = {
      {"iccid", false, false, SimFault::None, 0, {"iccid 89860012345678901234 0", "card " + cardName()}, 0},
      {"write", true, false, SimFault::None, 0, {"write 1 1", "card " + cardName()}, 0},
      {"iccid, read silent", false, true, SimFault::None, 0, {"iccid 89860012345678901234 0", "failed -7"}, 30},
      {"write, read silent", true, true, SimFault::None, 0, {"write 1 1", "failed -7"}, 30},
      {"iccid outlasting a silent read", false, true, SimFault::ReplyLost, 0x0A,
       {"iccid 89860012345678901234 -1", "failed -7"}, kWithTheSimAnswer},
      {"write outlasting a silent read", true, true, SimFault::ReplyLost, 0x0C, {"write 1 0 error", "failed -7"},
       kWithTheSimAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.events.clear();
    core->simCard().setState({});
    core->simCard().setFault(c.simFault, c.func);
    server.setFault(sim::servers::DcServerFault::Split);  // each reply takes 0.5 s
    core->setFault(c.readFails ? sim::dc::Fault::Silence : sim::dc::Fault::None);
    const auto start = clock.now();
    auto seconds = [&] { return std::chrono::duration<double>(clock.now() - start).count(); };
    facade->startScaleCard(30);
    run(500ms);
    if (c.write) facade->writeSimCardWithNo("460001234567890", "+8613800000000");
    else facade->readSimICCID("123");
    runUntilEvents(1, 50s);
    const double first = seconds();
    runUntilEvents(2, 50s);
    EXPECT_EQ(rec.events, c.expected);
    if (c.readFailsAt == kWithTheSimAnswer) {
      EXPECT_GT(first, 30.5) << "the SIM operation still ran when the read failed";
      EXPECT_NEAR(seconds(), first, 0.01) << "the read's failure follows the SIM answer at once";
    } else if (c.readFails) {
      EXPECT_NEAR(seconds(), c.readFailsAt, 0.2);
    }
    run(40s);
    EXPECT_EQ(rec.events, c.expected);
    core->setFault(sim::dc::Fault::None);
    core->simCard().setFault(SimFault::None);
  }
  server.setFault(sim::servers::DcServerFault::None);
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();
  EXPECT_TRUE(core->simCard().violations().empty());
}

// Attempts that fail at once restart no sooner than 1 s after the previous
// attempt started (a setting); the caller's time-out still ends the read.
TEST_P(RuvFacadeTest, AttemptsThatFailAtOnceRestartPaced) {
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"server error status", [&] { server.setFault(sim::servers::DcServerFault::ErrorStatus); }},
      {"garbled reply", [&] { server.setFault(sim::servers::DcServerFault::Garbled); }},
      {"no card", [&] { core->setFault(sim::dc::Fault::NoCard); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.events.clear();
    c.fault();
    const int before = facade->readAttempts();
    const auto start = clock.now();
    facade->startScaleCard(30);
    runUntilEvents(1, 40s);
    EXPECT_EQ(rec.events, std::vector<std::string>{"failed -7"});
    EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), 30.0, 0.2);
    const int attempts = facade->readAttempts() - before;
    EXPECT_LE(attempts, 31);
    EXPECT_GE(attempts, 25);
    server.setFault(sim::servers::DcServerFault::None);
    core->setFault(sim::dc::Fault::None);
    run(1s);
  }
  // A pacing of 5 s: six attempts at most.
  platform::settings().set(SYDIDCardReader::kRestartPacingSetting, 5);
  rec.events.clear();
  server.setFault(sim::servers::DcServerFault::ErrorStatus);
  const int before = facade->readAttempts();
  facade->startScaleCard(30);
  runUntilEvents(1, 40s);
  EXPECT_EQ(rec.events, std::vector<std::string>{"failed -7"});
  EXPECT_EQ(facade->readAttempts() - before, 6);
  server.setFault(sim::servers::DcServerFault::None);
}

// A reply really shorter than it announces fails its exchange within the
// reply gap (2 s), and the restarted attempt reads the card.
TEST_P(RuvFacadeTest, AShortReplyFailsWithinTheGapAndTheRestartReadsTheCard) {
  for (const auto fault : {sim::servers::DcServerFault::Short, sim::servers::DcServerFault::LengthPastBytes}) {
    SCOPED_TRACE(sim::servers::toText(fault));
    rec.events.clear();
    server.setFault(fault, 3);  // the fourth reply of the read
    const int before = facade->readAttempts();
    const std::size_t requests = server.requests().size();
    const auto start = clock.now();
    facade->startScaleCard(30);
    runUntil([&] { return server.requests().size() >= requests + 4; }, 30s);
    server.setFault(sim::servers::DcServerFault::None);
    runUntilEvents(1, 30s);
    EXPECT_EQ(rec.events, std::vector<std::string>{"card " + cardName()});
    EXPECT_EQ(facade->readAttempts() - before, 2);
    EXPECT_LT(std::chrono::duration<double>(clock.now() - start).count(), 4.0);
    run(1s);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, RuvFacadeTest, ::testing::Values(Link::Ble, Link::Accessory),
                         [](const auto& info) { return info.param == Link::Ble ? "Ble" : "Accessory"; });

}  // namespace
