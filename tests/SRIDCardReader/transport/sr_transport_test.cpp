// The SR transport against the simulated SR module, on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "SRIDCardReader/codec/hex_string.h"
#include "SRIDCardReader/transport/reliable_burst_data.h"
#include "platform/log.h"
#include "transport_fixture.h"

namespace srtest {
namespace {

using sim::sr::Garble;
using sr::ISControlManager;

// ---- Pure pieces -------------------------------------------------------------------------------

TEST(HexString, PairsBecomeCharacters) {
  // Two hexadecimal digits make one character: 35 30 35 30 5f 53 50 50 reads "5050_SPP". An odd
  // number of digits is a failure (nullopt), while an empty input is a valid empty text, so a
  // caller has to tell the two apart.
  struct Case {
    const char* hex;
    std::optional<std::string> text;
  } cases[] = {
      {"353035305f535050", "5050_SPP"},
      {"abc", std::nullopt},
      {"", ""},
      {"41zz42", std::string("A\0B", 3)},  // a pair that is not hexadecimal is the character 0
      {"e9", "\xC3\xA9"},                  // byte 0xE9 is the character U+00E9
  };
  for (const auto& c : cases) EXPECT_EQ(sr::stringFromHexString(c.hex), c.text) << c.hex;
}

// The record is one status byte followed by four 16-bit values, low byte first, 9 bytes in total:
// 50 is 0x0032 and goes out as "3200". Sizes on both sides of 9 are tried, so a longer value is
// not cut down to fit.
TEST(ConnectionParameterRecord, EncodesLittleEndianAndDecodesOnlyNineBytes) {
  sr::CONNECTION_PARAMETER_FORMAT r{0xFF, 8, 16, 0, 50};
  EXPECT_EQ(hex(r.encode()), "ff0800100000003200");
  EXPECT_EQ(sr::CONNECTION_PARAMETER_FORMAT::decode(r.encode()), r);
  EXPECT_FALSE(sr::CONNECTION_PARAMETER_FORMAT::decode(Bytes(8)));
  EXPECT_FALSE(sr::CONNECTION_PARAMETER_FORMAT::decode(Bytes(10)));
}

// A grant carries a zero status, the code 0x24, the MTU with its high byte first, and the credits.
// 0x00B9 is 185, and less the 3 bytes of an ATT write header that leaves chunks of 182.
TEST(ReliableBurstData, CreditEventsSetSizeModeAndCredits) {
  sr::ReliableBurstData t;
  EXPECT_EQ(t.transmitSize(), 20u);
  EXPECT_EQ(t.credit(), sr::ReliableBurstData::kNoCreditMode);
  EXPECT_TRUE(t.canDisconnect());
  t.decodeReliableBurstTransmitEvent({0x00, 0x24, 0x00, 0xB9, 0x05});
  EXPECT_EQ(t.transmitSize(), 182u);
  EXPECT_EQ(t.credit(), 5u);
  EXPECT_EQ(t.maxCredit(), 5u);
  // Credits add up, 5 + 2 = 7, while the maximum stays at the 5 of the first grant. The disconnect
  // tests rely on the difference between the two to know how many credits are out.
  t.decodeReliableBurstTransmitEvent({0x00, 0x24, 0x00, 0xB9, 0x02});
  EXPECT_EQ(t.credit(), 7u);
  EXPECT_EQ(t.maxCredit(), 5u);
}

TEST(ReliableBurstData, EventsThatAreNoCreditGrantChangeNothing) {
  const Bytes ignored[] = {
      {0x01, 0x24, 0x00, 0xB9, 0x05},  // failed command
      {0x00, 0x25, 0x00, 0xB9, 0x05},  // another code
      {0x00, 0x24, 0x00, 0xB9},        // short
      {0x00, 0x24},
      {},
  };
  for (const auto& e : ignored) {
    // A new object for each event keeps the starting values known, so a change made by one event
    // cannot hide behind the next.
    sr::ReliableBurstData t;
    t.decodeReliableBurstTransmitEvent(e);
    EXPECT_EQ(t.transmitSize(), 20u) << hex(e);
    EXPECT_EQ(t.credit(), sr::ReliableBurstData::kNoCreditMode) << hex(e);
  }
}

// With an MTU of 0 to 3, taking off the 3 header bytes would leave no room for data, or wrap round
// in unsigned arithmetic. The size then stays at 20, yet the credits of the same event still
// count. 4 is the smallest MTU that is used, and gives chunks of 1 byte.
TEST(ReliableBurstData, MtuBelowFourKeepsTheChunkSize) {
  for (std::uint8_t mtu : {0, 1, 2, 3}) {
    sr::ReliableBurstData t;
    t.decodeReliableBurstTransmitEvent({0x00, 0x24, 0x00, mtu, 0x03});
    EXPECT_EQ(t.transmitSize(), 20u) << int(mtu);
    EXPECT_EQ(t.credit(), 3u);
  }
  sr::ReliableBurstData t;
  t.decodeReliableBurstTransmitEvent({0x00, 0x24, 0x00, 0x04, 0x03});
  EXPECT_EQ(t.transmitSize(), 1u);
}

// ---- Connection and readiness --------------------------------------------------------------------

TEST_F(TransportTest, HandOverTakesTheCallersScanAndConnectsTheReader) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  auto& icm = ISControlManager::sharedInstance();
  // The manager adopts the caller's central instead of making its own, and puts itself in as that
  // central's delegate. From here on the caller gets no more discoveries.
  EXPECT_EQ(icm.manager(), central);
  EXPECT_EQ(central->delegate(), &icm);
  EXPECT_EQ(upper.ready, 1);
  EXPECT_TRUE(icm.isConnect());
  EXPECT_EQ(path->transmit().transmitSize(), 182u);  // mtu 185 from the credit event
  EXPECT_EQ(path->transmit().credit(), 8u);

  // The caller's scan runs on, and its discoveries come here now.
  std::size_t callerSaw = caller.found.size();
  // This module appears only after the hand-over, so it can be listed only if the scan is still
  // running and reports to the manager. The count taken before it shows that the caller heard
  // nothing of it.
  addModule(settings("SR-Reader-0002", "5A:52:00:00:00:02"));
  run(500ms);
  EXPECT_EQ(caller.found.size(), callerSaw);
  ASSERT_EQ(icm.devices().size(), 2u);
  // Advertisements of listed readers update their names without a list report.
  int lists = upper.lists;
  run(1s);
  EXPECT_EQ(upper.lists, lists);
  EXPECT_EQ(icm.devices().size(), 2u);
}

// A readiness report is tied to the completion of a write and to the value the air patch
// characteristic holds at that moment. When the module's events overtake its write responses, one
// connection reports readiness twice, so a delegate that acts on readiness must expect repeats.
TEST_F(TransportTest, ReadinessFollowsTheAirPatchValueAtEachWriteCompletion) {
  struct Case {
    bool eventsBeforeResponse;
    int ready;
  } cases[] = {{false, 1}, {true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eventsBeforeResponse);
    // The delegate lives as long as the test, so its count has to start from zero for each case.
    upper.ready = 0;
    auto s = settings("SR-R-" + std::to_string(c.eventsBeforeResponse),
                      c.eventsBeforeResponse ? "5A:52:00:00:01:01" : "5A:52:00:00:01:00");
    s.eventsBeforeResponse = c.eventsBeforeResponse;
    addModule(s);
    ASSERT_TRUE(handOver(s.name));
    EXPECT_EQ(upper.ready, c.ready);
  }
}

// The peripheral is connected before the manager gets it. It is then listed as connected, but its
// characteristics are not looked up and readiness never comes.
TEST_F(TransportTest, HandingOverAConnectedPeripheralOpensNoSession) {
  auto module = addModule(settings());
  auto p = waitFound("SR-Reader-0001");
  ASSERT_TRUE(p);
  central->connectPeripheralOptions(p);
  run(100ms);
  ASSERT_EQ(p->state(), platform::ble::PeripheralState::Connected);
  auto& icm = ISControlManager::sharedInstance();
  icm.connectBtUsingCBManager(p, central);
  run(200ms);
  ASSERT_EQ(icm.connectedAccessory().size(), 1u);
  EXPECT_TRUE(icm.isConnect());
  EXPECT_EQ(upper.ready, 0);
  icm.writeData({1, 2, 3});
  run(100ms);
  // A write without a known transparent characteristic is reported as a failure and is not kept
  // for later: the module sees no data write.
  EXPECT_EQ(upper.writes(), std::vector<std::string>{"fail transparentDataWriteChar not find -1"});
  EXPECT_TRUE(dataWrites(*module).empty());
}

// Without a central there is nothing to connect with. The peripheral still enters the device list,
// which is why one device is expected here beside an empty list of connected ones.
TEST_F(TransportTest, HandOverWithoutManagerConnectsNothing) {
  addModule(settings());
  auto p = waitFound("SR-Reader-0001");
  ASSERT_TRUE(p);
  auto& icm = ISControlManager::sharedInstance();
  icm.connectBtUsingCBManager(p, nullptr);
  run(300ms);
  EXPECT_EQ(icm.manager(), nullptr);
  EXPECT_EQ(icm.devices().size(), 1u);
  EXPECT_TRUE(icm.connectedAccessory().empty());
  EXPECT_EQ(p->state(), platform::ble::PeripheralState::Disconnected);
}

TEST_F(TransportTest, FailedConnectionAndEarlyDropsAreNotReportedUpwards) {
  auto failing = addModule(settings());
  // The failure has to be set before the hand-over, since that is what starts the connection.
  failing->failConnect();
  auto first = waitFound("SR-Reader-0001");
  ASSERT_TRUE(first);
  // The count is taken after the discovery, so the two list reports expected below come from the
  // hand-over and from its failure, not from the scan.
  int before = upper.lists;
  ISControlManager::sharedInstance().connectBtUsingCBManager(first, central);
  run(300ms);
  EXPECT_EQ(upper.ready, 0);
  EXPECT_EQ(upper.disconnects, 0);
  EXPECT_GE(upper.lists, before + 2) << "listed, then the failure as a list change";
  EXPECT_TRUE(ISControlManager::sharedInstance().connectedAccessory().empty());

  auto s = settings("SR-Reader-0002", "5A:52:00:00:00:02");
  // Here the link does come up, and is lost while the services are being discovered. As readiness
  // was never reported, the loss shows as a list change and not as a disconnect.
  s.dropAt = sim::sr::DropAt::Discovery;
  addModule(s);
  auto p = waitFound(s.name);
  ASSERT_TRUE(p);
  int lists = upper.lists;
  ISControlManager::sharedInstance().connectBtUsingCBManager(p, central);
  run(300ms);
  EXPECT_EQ(upper.ready, 0);
  EXPECT_EQ(upper.disconnects, 0) << "a drop before readiness goes unreported";
  EXPECT_GT(upper.lists, lists);
  EXPECT_TRUE(ISControlManager::sharedInstance().connectedAccessory().empty());
}

// Direct write mode passes by the write buffer and the credits. Readiness follows from the
// discovery of the characteristics, so it is reported several times for one connection.
TEST_F(TransportTest, DirectWriteModeIsReadyAtDiscoveryAndWritesBlocksWhole) {
  sr::setDirectWriteMode(true);
  auto module = addModule(settings("KT-Reader-0001", "5A:52:00:00:00:09"));
  auto path = handOver("KT-Reader-0001");
  ASSERT_TRUE(path);
  // Once both transparent characteristics are known, after each characteristic.
  EXPECT_EQ(upper.ready, 3);
  // 40 bytes are more than the 20-byte chunk used before any credit event, so a single write on
  // the air shows that the block was not cut.
  ISControlManager::sharedInstance().writeData(sequence(0, 40));
  EXPECT_EQ(path->writeBufferLength(), 0u);
  run(100ms);
  auto writes = dataWrites(*module);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].withResponse);
  EXPECT_EQ(writes[0].value, sequence(0, 40));
  // The byte count comes from the buffer, which this mode leaves empty, so the completion says 0
  // and not 40. Code above must not take the count for the length of the block in this mode.
  EXPECT_EQ(upper.writes(), std::vector<std::string>{"wrote 0 complete"});
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 40));
}

// ---- The three write modes ---------------------------------------------------------------------------

TEST_F(TransportTest, AcknowledgedWriteSendsChunksOneAfterTheOther) {
  // In acknowledged mode the response to one chunk lets the next one go. 25 bytes at MTU 23 make
  // chunks of 20 and 5, and the reports give the running total, 20 and then 25, with the complete
  // flag only on the last.
  setAcknowledged(true);
  auto s = settings();
  s.mtu = 23;  // chunks of 20
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ISControlManager::sharedInstance().writeData(sequence(0, 25));
  run(100ms);
  auto writes = dataWrites(*module);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value.size(), 20u);
  EXPECT_EQ(writes[1].value.size(), 5u);
  EXPECT_TRUE(writes[0].withResponse && writes[1].withResponse);
  EXPECT_EQ(upper.writes(), (std::vector<std::string>{"wrote 20", "wrote 25 complete"}));
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 25));
}

TEST_F(TransportTest, OneCreditLeftSendsOneChunkAndResumesAtTheNextCreditEvent) {
  auto s = settings();
  s.mtu = 23;
  s.credits = 1;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  // The single credit must be unspent before the write, or the checks that follow would say
  // nothing about it.
  ASSERT_EQ(path->transmit().credit(), 1u);
  ISControlManager::sharedInstance().writeData(sequence(0, 60));
  // One chunk went out; it stays at the head, 40 bytes behind it.
  EXPECT_FALSE(path->transmit().haveCredit());
  // Nothing has run since the write, so no answer can have come in. A chunk leaves the buffer when
  // it is known to be through and not when it is sent, hence 60 and not 40.
  EXPECT_EQ(path->writeBufferLength(), 60u);
  run(100ms);
  auto writes = dataWrites(*module);
  ASSERT_EQ(writes.size(), 3u);
  for (const auto& w : writes) EXPECT_FALSE(w.withResponse);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 60));
  // Each credit event both confirms the chunk that was out, moving the total on by 20, and pays
  // for the next one.
  EXPECT_EQ(upper.writes(), (std::vector<std::string>{"wrote 20", "wrote 40", "wrote 60 complete"}));
  EXPECT_TRUE(module->violations().empty());
}

TEST_F(TransportTest, CreditBurstsCarryLongBlocksInOrderWithoutViolations) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  // 15000 bytes need at least 83 chunks of 182, against 8 credits at the start. The blocks can
  // arrive whole only if sending picks up again each time the module gives credits back.
  for (int i = 0; i < 3; ++i) ISControlManager::sharedInstance().writeData(sequence(i * 5000, 5000));
  run(1s);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 15000));
  EXPECT_TRUE(module->violations().empty());
  for (const auto& w : dataWrites(*module)) EXPECT_LE(w.value.size(), 182u);
  // Once the data is through, the credits have come back too. A credit lost in the counting would
  // show here, and would make a later disconnect wait for it.
  EXPECT_TRUE(path->transmit().canDisconnect());
}

TEST_F(TransportTest, FirstCommandInFlightWhenCreditsArriveLosesNoBytes) {
  // Readiness comes before the credit event: a 30-byte command goes out as an
  // acknowledged 20-byte transmit, then the module reports MTU 185.
  auto module = addModule(settings());
  auto p = waitFound("SR-Reader-0001");
  ASSERT_TRUE(p);
  auto& icm = ISControlManager::sharedInstance();
  struct WriteOnReady : Upper {
    void readConnected(const sr::ISDataPathPtr& d) override {
      Upper::readConnected(d);
      // Readiness can be reported more than once for a connection. Without this check a second
      // report would write the 30 bytes again and the module would count 60.
      if (ready == 1) ISControlManager::sharedInstance().writeData(sequence(0, 30));
    }
  } writer;
  icm.setDelegate(&writer);
  icm.connectBtUsingCBManager(p, central);
  run(300ms);
  // The first transmit carried 20 bytes, but the chunk size is 182 by the time it is confirmed.
  // Taking the new size off the buffer would discard all 30 bytes and lose the last 10, so the
  // length really sent has to be remembered.
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 30));
  EXPECT_TRUE(module->violations().empty());
  EXPECT_EQ(writer.count("wrote 30 complete"), 1);
  // The manager is shared and outlives this test's local delegate, so the fixture's one goes back
  // in before the local one is destroyed.
  icm.setDelegate(&upper);
}

TEST_F(TransportTest, ReadsArriveAsTheBytesReceivedSinceTheLastTake) {
  auto module = addModule(settings());
  ASSERT_TRUE(handOver());
  // At MTU 185 a reply of 400 bytes does not fit in one notification. Joining the pieces must give
  // each byte once and in order, so a take may neither repeat earlier bytes nor skip any.
  module->responder()->on({0x55, 0xAA, 0x01}, sequence(0, 400));
  ISControlManager::sharedInstance().writeData({0x55, 0xAA, 0x01});
  run(100ms);
  EXPECT_EQ(upper.received, sequence(0, 400));
}

// ---- The module patch --------------------------------------------------------------------------------

TEST_F(TransportTest, MemoryPatchFollowsTheModulesRevisions) {
  // The hardware name picks the address, and the firmware revision decides whether the patch
  // applies. A read is 08, address, length; a write is 09, address, length, value. The first case
  // already holds 0x0017 and gets no write, the second holds 0x0012 and is set to 0x0017.
  struct Case {
    const char* hardware;
    const char* firmware;
    std::uint16_t value;
    std::string read;   // the memory read sent, or ""
    std::string write;  // the memory write sent, or ""
  } cases[] = {
      {"5050_SPP", "2023020", 0x0017, "08d97e02", ""},
      {"5050_SPP_X", "20230201", 0x0012, "08d97e02", "09d97e020017"},
      {"5050_BLETR", "2002010", 0x0001, "08483302", "09483302" "0017"},
      {"5050_BLETR", "2002011", 0x0001, "", ""},
      {"ZR-PLAIN", "2023020", 0x0001, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware + std::string(" ") + c.firmware);
    auto s = settings("SR-P-" + std::to_string(n), "5A:52:00:00:02:0" + std::to_string(n));
    ++n;
    s.hardwareRevision = c.hardware;
    s.firmwareRevision = c.firmware;
    s.memoryValue = c.value;
    auto module = addModule(s);
    auto path = handOver(s.name);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->hardwareRevision(), c.hardware);
    std::vector<std::string> commands;
    for (const auto& v : module->vendorCommands()) commands.push_back(hex(v));
    auto has = [&](const std::string& x) { return std::find(commands.begin(), commands.end(), x) != commands.end(); };
    auto anyOf = [&](char code) {
      // The command code is the first byte, so it sits in the first two hexadecimal digits.
      // Looking for the digit anywhere in the text would also hit addresses and values, such as
      // the 8 in "4833".
      return std::any_of(commands.begin(), commands.end(), [&](const std::string& x) { return x[1] == code && x[0] == '0'; });
    };
    if (c.read.empty()) EXPECT_FALSE(anyOf('8')); else EXPECT_TRUE(has(c.read));
    if (c.write.empty()) EXPECT_FALSE(anyOf('9')); else EXPECT_TRUE(has(c.write));
    // The third digit of the expected read tells the two addresses apart: "08d97e02" has a 'd'
    // there and "08483302" a '4'.
    if (!c.write.empty()) EXPECT_EQ(module->memory(c.read[2] == 'd' ? 0xD97E : 0x4833), 0x0017);
    // MP enable goes first, once from the transmit and at most once from the data path.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], "03");
    EXPECT_LE(std::count(commands.begin(), commands.end(), "03"), 2);
  }
}

// ---- Connection parameters ------------------------------------------------------------------------

TEST_F(TransportTest, ConnectionParameterChecksAndEncoding) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  // Each pair lies just outside one bound: interval 20 to 2000, timeout 500 to 6000. In the last
  // pair the timeout is within those bounds but one short of three times the interval (3 x 200 =
  // 600), and it shares the code of a timeout that is too long.
  struct Bad {
    std::uint16_t interval, timeout;
    long code;
  } bad[] = {{19, 500, -1}, {2001, 6000, -2}, {20, 499, -3}, {20, 6001, -4}, {200, 599, -4}};
  for (const auto& b : bad) {
    auto e = path->setMaxConnectionIntervalConnectionTimeoutConnectionLatency(b.interval, b.timeout, 0);
    ASSERT_TRUE(e) << b.interval << "/" << b.timeout;
    EXPECT_EQ(e->code, b.code) << e->domain;
  }
  // The record holds intervals in units of 1.25 ms and the timeout in units of 10 ms: 100 ms is 80
  // or 0x50, 2000 ms is 200 or 0xC8. The latency asked for is an upper wish, not a promise: 10
  // goes out as 4, and 3 as 0.
  struct Good {
    std::uint16_t interval, timeout, latency;
    const char* written;
  } good[] = {
      {20, 500, 0, "ff0800100000003200"},
      {100, 2000, 10, "ff080050000400c800"},  // latency 4: 5 x 100 <= 2000, 2000 >= 1500
      {500, 2000, 3, "ff080090010000c800"},   // latency 0
  };
  for (const auto& g : good) {
    // Earlier rounds wrote to the same characteristic, so old writes are cleared for the check
    // below to see this round's alone. The read counter is not cleared and is compared as a
    // difference.
    module->clearWrites();
    int reads = module->connectionParameterReads();
    ASSERT_FALSE(path->setMaxConnectionIntervalConnectionTimeoutConnectionLatency(g.interval, g.timeout, g.latency));
    // No time passes between the two calls, so the first update is still under way. The second is
    // turned away even though its values are valid, and the error carries its text in the domain.
    auto again = path->setMaxConnectionIntervalConnectionTimeoutConnectionLatency(g.interval, g.timeout, g.latency);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->domain, "Last operation does not complete yet!");
    run(100ms);  // the module answers "busy" once, then the values in force
    EXPECT_EQ(module->connectionParameterReads() - reads, 2);
    bool found = false;
    for (const auto& w : module->writes())
      if (w.characteristic == platform::ble::uart::kConnectionParameterCharacteristic) {
        EXPECT_EQ(hex(w.value), g.written);
        found = true;
      }
    EXPECT_TRUE(found);
    // The request goes out with status 0xFF. A status of 0 here shows that the values were read
    // back from the module, not kept from the request.
    EXPECT_EQ(path->backupConnectionParameter().status, 0);
    EXPECT_TRUE(path->isPatch());
  }
  // A value that is not 9 bytes is ignored.
  auto before = path->backupConnectionParameter();
  path->connectionParameterValueArrived(Bytes(8, 0));
  path->connectionParameterValueArrived(Bytes(10, 0));
  EXPECT_EQ(path->backupConnectionParameter(), before);
}

// ---- Disconnecting ------------------------------------------------------------------------------------

TEST_F(TransportTest, DisconnectInNoCreditModeIsImmediate) {
  auto s = settings();
  // With the credit request refused the path stays in no-credit mode. No credits can be out then,
  // so the disconnect has nothing to wait for.
  s.refuseCredits = true;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ASSERT_EQ(upper.ready, 1);
  ASSERT_EQ(path->transmit().credit(), sr::ReliableBurstData::kNoCreditMode);
  ISControlManager::sharedInstance().disconnectDevice(path);
  run(10ms);
  EXPECT_EQ(path->state(), 0);
  // The manager asked for this disconnect, and it is still reported to the delegate, once.
  EXPECT_EQ(upper.disconnects, 1);
  // Writes after the request are dropped without report.
  int reports = static_cast<int>(upper.writes().size());
  // The write goes to the path itself, because the manager no longer has it among its connected
  // ones.
  path->writeData(Bytes{1, 2, 3});
  run(10ms);
  EXPECT_EQ(static_cast<int>(upper.writes().size()), reports);
}

TEST_F(TransportTest, DisconnectWaitsElevenChecksForCreditsThatNeverReturn) {
  auto s = settings();
  // The module keeps the credits it is paid. 500 bytes take three chunks, 182 + 182 + 136, so
  // three of the eight credits stay out and the drain cannot end by itself.
  s.starveCredits = true;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ISControlManager::sharedInstance().writeData(sequence(0, 500));
  run(50ms);
  ASSERT_FALSE(path->transmit().canDisconnect());
  ISControlManager::sharedInstance().disconnectDevice(path);
  run(500ms);
  // Writes during the drain are dropped, though credits are left to send them.
  const auto events = upper.writes().size();
  // Five credits are left, so this write could go out if it were accepted. That it does not arrive
  // shows that the disconnect request stops it, not a lack of credits.
  ISControlManager::sharedInstance().writeData(sequence(500, 10));
  run(500ms);
  EXPECT_EQ(module->responder()->receivedCount(), 500u);
  EXPECT_EQ(upper.writes().size(), events);
  // 1000 ms after the request the link is still up, and 200 ms later it is down. That fits eleven
  // checks 100 ms apart, after which the path disconnects without its credits.
  EXPECT_EQ(path->state(), 2) << "still waiting for credits";
  run(200ms);
  EXPECT_EQ(path->state(), 0);
  EXPECT_EQ(upper.disconnects, 1);
}

TEST_F(TransportTest, DisconnectWaitEndsWhenTheCreditsComeBack) {
  auto s = settings();
  s.starveCredits = true;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ISControlManager::sharedInstance().writeData(sequence(0, 500));
  run(50ms);
  ISControlManager::sharedInstance().disconnectDevice(path);
  run(250ms);
  // Three chunks went out, so 8 - 5 = 3 credits are missing. Working the number out from the path
  // keeps the test right if the chunk size changes.
  const unsigned out = path->transmit().maxCredit() - path->transmit().credit();
  // With just one credit out, the grant below would be of zero, and the step with one credit still
  // missing would not be tested.
  ASSERT_GT(out, 1u);
  module->grantCredits(static_cast<std::uint8_t>(out - 1));
  run(150ms);
  EXPECT_EQ(path->state(), 2) << "one credit is still out";
  module->grantCredits(1);
  run(150ms);
  // Only about 550 ms have passed since the request, well before the wait gives up, so it was the
  // last credit that ended it.
  EXPECT_EQ(path->state(), 0);
}

// ---- Two readers ------------------------------------------------------------------------------------

TEST_F(TransportTest, WritesGoToEveryConnectedDataPath) {
  auto a = addModule(settings());
  ASSERT_TRUE(handOver());
  auto b = addModule(settings("SR-Reader-0002", "5A:52:00:00:00:02"));
  run(500ms);
  auto& icm = ISControlManager::sharedInstance();
  sr::ISDataPathPtr second;
  // The second reader was found by the scan that has been running since the hand-over. The list
  // holds general data paths, so a cast is needed to get at the name.
  for (const auto& d : icm.devices())
    if (auto p = std::dynamic_pointer_cast<sr::ISBLEDataPath>(d); p && p->name() == "SR-Reader-0002") second = d;
  ASSERT_TRUE(second);
  icm.connectDevice(second);
  run(300ms);
  ASSERT_EQ(icm.connectedAccessory().size(), 2u);
  EXPECT_EQ(upper.ready, 2);
  // The manager has no notion of a current reader: one write goes to both. Code that means a
  // single reader has to write to its data path.
  icm.writeData(sequence(0, 1000));
  run(500ms);
  EXPECT_EQ(a->responder()->receivedBytes(), sequence(0, 1000));
  EXPECT_EQ(b->responder()->receivedBytes(), sequence(0, 1000));
  EXPECT_EQ(upper.count("wrote 1000 complete"), 2) << "each data path counts its own bytes";
}

TEST_F(TransportTest, DeviceListIsBoundedAndKeepsTheConnectedReader) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  // The connected reader was listed first, so dropping entries by age alone would remove it before
  // the others. The bound must make room among readers that are not connected.
  for (int i = 0; i < 80; ++i)
    addModule(settings(platform::stringPrintf("OTHER-%02d", i), platform::stringPrintf("5A:52:00:00:10:%02X", i)));
  run(2s);
  auto devices = ISControlManager::sharedInstance().devices();
  EXPECT_LE(devices.size(), ISControlManager::kDeviceLimit);
  EXPECT_NE(std::find(devices.begin(), devices.end(), path), devices.end());
}

// ---- Faults and mends ------------------------------------------------------------------------------

TEST_F(TransportTest, ModulesThatNeverAnswerAreNeverReady) {
  // Two ways to stay silent: a module without the air patch characteristic, and one that has it
  // but does not answer. In both the hand-over still gives a data path, so having a path does not
  // mean that the reader is ready.
  for (int which = 0; which < 2; ++which) {
    auto s = settings("SR-Q-" + std::to_string(which), "5A:52:00:00:03:0" + std::to_string(which));
    (which == 0 ? s.noAirPatch : s.silent) = true;
    addModule(s);
    auto path = handOver(s.name);
    ASSERT_TRUE(path);
    EXPECT_EQ(upper.ready, 0) << (which == 0 ? "no air patch" : "silent");
  }
}

TEST_F(TransportTest, GarbledAnswersLeaveNoCreditModeOrReadinessAsTheyShould) {
  struct Case {
    Garble garble;
    int ready;
    bool creditMode;
  } cases[] = {
      {Garble::Status, 1, false},  // 01 03 is 2 bytes long: ready, no credits
      {Garble::Code, 1, false},
      {Garble::Short, 0, false},  // answers of 1 and 4 bytes
      {Garble::Long, 0, true},    // examined in its first 20 bytes: credits, but 24 bytes long
  };
  int n = 0;
  // Readiness goes by the length of the answer and credit mode by its content, so the two can
  // disagree. The last case has credits without ever being ready, and the first two are ready
  // without credits.
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    upper.ready = 0;
    auto s = settings("SR-G-" + std::to_string(n), "5A:52:00:00:04:0" + std::to_string(n));
    ++n;
    s.garble = c.garble;
    auto module = addModule(s);
    auto path = handOver(s.name);
    ASSERT_TRUE(path);
    EXPECT_EQ(upper.ready, c.ready);
    EXPECT_EQ(path->transmit().credit() != sr::ReliableBurstData::kNoCreditMode, c.creditMode);
    // Writes still go out whole and in order.
    path->writeData(sequence(0, 300));
    // The block went to the path itself, since a write through the manager goes to each connected
    // reader. It is sent even where readiness was not reported: the transport does not hold writes
    // back for it.
    run(300ms);
    EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 300));
    EXPECT_TRUE(module->violations().empty());
  }
}

TEST_F(TransportTest, ZeroCreditEventResumesNothingAndLosesNoChunk) {
  auto s = settings();
  s.mtu = 23;
  // With a single credit the path is dry after each chunk, so a credit event of zero always finds
  // a chunk out. The 100 bytes make five such chunks.
  s.credits = 1;
  s.zeroCredits = true;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ISControlManager::sharedInstance().writeData(sequence(0, 100));
  run(300ms);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 100));
  EXPECT_TRUE(module->violations().empty());
  // Exactly one completion: an event that brings no credits must not be taken as a confirmation of
  // the chunk that is out.
  EXPECT_EQ(upper.count("wrote 100 complete"), 1);
}

TEST_F(TransportTest, ZeroCreditGrantLeavesTheChunkOutWaiting) {
  auto s = settings();
  s.mtu = 23;
  s.credits = 1;
  s.starveCredits = true;  // credits come back only when the test grants them
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ISControlManager::sharedInstance().writeData(sequence(0, 60));
  run(50ms);
  ASSERT_FALSE(path->transmit().haveCredit());
  // If this event were taken as a confirmation, the first chunk would leave the buffer and "wrote
  // 20" would be reported while the module has given nothing back.
  module->grantCredits(0);
  run(50ms);
  EXPECT_FALSE(path->transmit().haveCredit()) << "a grant of nothing resumes nothing";
  EXPECT_EQ(path->writeBufferLength(), 60u) << "the chunk out stays at the head";
  EXPECT_TRUE(upper.writes().empty());
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 20));
  // Three chunks need three grants. The first confirms 20 bytes and sends the second chunk, the
  // next confirms 40 and sends the third.
  for (int i = 0; i < 2; ++i) {
    module->grantCredits(1);
    run(50ms);
  }
  // The last grant sends nothing more. It confirms the third chunk, and only then is the block
  // reported complete.
  module->grantCredits(1);
  run(50ms);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 60));
  EXPECT_EQ(upper.writes(), (std::vector<std::string>{"wrote 20", "wrote 40", "wrote 60 complete"}));
  EXPECT_TRUE(module->violations().empty());
}

// A second block written while the first chunk is out waits behind it: the
// chunk is neither sent again nor overtaken.
TEST_F(TransportTest, ChunkOutIsNeitherSentAgainNorOvertaken) {
  // Both cases leave one chunk out at a time, for different reasons: one waits for a write
  // response, the other for a credit.
  struct Case {
    const char* name;
    bool acknowledged;
    unsigned credits;
  } cases[] = {{"acknowledged", true, 8}, {"one credit", false, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAcknowledged(c.acknowledged);
    auto s = settings("SR-C-" + std::to_string(n), "5A:52:00:00:07:0" + std::to_string(n));
    ++n;
    s.mtu = 23;
    s.credits = c.credits;
    auto module = addModule(s);
    auto path = handOver(s.name);
    ASSERT_TRUE(path);
    // 20 of the 25 bytes go out and stay at the head of the buffer until confirmed. The next write
    // adds 10 behind them and must not start sending from the head again, or the first 20 bytes
    // would go twice.
    path->writeData(sequence(0, 25));
    path->writeData(sequence(25, 10));  // before the first chunk is known to be out
    run(300ms);
    EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 35));
    std::size_t sent = 0;
    for (const auto& w : dataWrites(*module)) sent += w.value.size();
    EXPECT_EQ(sent, 35u) << "no byte went out twice";
    EXPECT_TRUE(module->violations().empty());
  }
}

// The module's MTU would allow more, but without a credit event the chunk size stays at 20: 70
// bytes make three chunks of 20 and one of 10, each with a response to pace the next.
TEST_F(TransportTest, RefusedCreditRequestKeepsAcknowledgedTwentyByteTransmits) {
  auto s = settings();
  s.refuseCredits = true;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->transmit().canDisconnect());
  ISControlManager::sharedInstance().writeData(sequence(0, 70));
  run(200ms);
  auto writes = dataWrites(*module);
  ASSERT_EQ(writes.size(), 4u);
  for (const auto& w : writes) EXPECT_TRUE(w.withResponse);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 70));
  EXPECT_EQ(upper.writes().back(), "wrote 70 complete");
}

TEST_F(TransportTest, FailedWriteEmptiesTheBufferAndIsReported) {
  struct Case {
    bool acknowledged;
    const char* name;
  } cases[] = {{true, "acknowledged"}, {false, "no-credit transmit"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAcknowledged(c.acknowledged);
    auto s = settings("SR-F-" + std::to_string(n), "5A:52:00:00:05:0" + std::to_string(n));
    ++n;
    s.refuseCredits = true;  // 20-byte acknowledged chunks in both modes
    // One error only: the first chunk fails, and the write that follows can show that the path
    // still works.
    s.writeErrors = 1;
    // The block is a run of equal bytes and not the counting pattern, so the module must not check
    // the order.
    s.expectSequence = false;
    auto module = addModule(s);
    auto path = handOver(s.name);
    ASSERT_TRUE(path);
    // The whole list of reports is compared below, so those of the case before have to go.
    upper.events.clear();
    path->writeData(Bytes(50, 0xAA));
    run(100ms);
    EXPECT_EQ(upper.writes(), std::vector<std::string>{"fail CBATTErrorDomain 14"});
    // The 30 bytes behind the failed chunk go as well. Left in the buffer, they would reach the
    // reader ahead of the next command as the tail of one that was already reported as failed.
    EXPECT_EQ(path->writeBufferLength(), 0u);
    path->writeData(Bytes{1, 2, 3});
    run(100ms);
    EXPECT_EQ(module->responder()->receivedBytes(), (Bytes{1, 2, 3})) << "no old bytes go out first";
    EXPECT_EQ(upper.writes().back(), "wrote 3 complete");
  }
}

TEST_F(TransportTest, BlockPastTheBufferBoundIsRefused) {
  auto s = settings();
  s.starveCredits = true;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  // The eight credits carry 8 x 182 = 1456 bytes, and the last 100 find no credit.
  path->writeData(sequence(0, 8 * 182 + 100));  // credits run out; the rest waits
  path->writeData(sequence(0, sr::kWriteBufferLimit));
  run(10ms);
  // The second block fits the bound by itself, but not on top of what already waits. It is refused
  // as a whole and reported once, and the bytes waiting before it are kept.
  EXPECT_EQ(upper.count(std::string("fail ") + sr::kWriteBufferFullDomain), 1);
  EXPECT_LE(path->writeBufferLength(), sr::kWriteBufferLimit);
  // At most one retry is pending, however many writes find no credit, and
  // a retry that finds none again schedules no other: a starved module does
  // not keep the queue waking.
  std::size_t pending = platform::RunLoop::main().pendingCount();
  for (int i = 0; i < 20; ++i) path->writeData(Bytes{1});
  EXPECT_LE(platform::RunLoop::main().pendingCount(), pending + 1);
  run(10ms);
  EXPECT_LE(platform::RunLoop::main().pendingCount(), pending);
}

TEST_F(TransportTest, DropMidBurstIsReportedForAReadyReader) {
  auto s = settings();
  s.dropAt = sim::sr::DropAt::Burst;
  // The first eight chunks could carry 1456 bytes, so a drop after 1000 falls inside the burst,
  // with chunks on their way and more in the buffer.
  s.dropAfterBytes = 1000;
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ISControlManager::sharedInstance().writeData(sequence(0, 4000));
  run(500ms);
  EXPECT_EQ(upper.disconnects, 1);
  EXPECT_FALSE(ISControlManager::sharedInstance().isConnect());
  // What was left of the 4000 bytes is discarded with the link, so a later connection does not
  // begin with the end of an old block.
  EXPECT_EQ(path->writeBufferLength(), 0u);
}

}  // namespace
}  // namespace srtest

namespace srtest {
namespace {

TEST_F(TransportTest, FirstGrantOfZeroCreditsStallsNothing) {
  // A command written at readiness goes out as a no-credit transmit; the
  // module's first credit event then grants nothing, a later one grants two.
  auto s = settings();
  // The first credit event switches the path to credit mode with nothing to spend, so the path
  // must wait instead of treating zero as a mode without credits.
  s.credits = 0;
  auto module = addModule(s);
  auto p = waitFound("SR-Reader-0001");
  ASSERT_TRUE(p);
  struct WriteOnReady : Upper {
    void readConnected(const sr::ISDataPathPtr& d) override {
      Upper::readConnected(d);
      if (ready == 1) ISControlManager::sharedInstance().writeData(sequence(0, 400));
    }
  } writer;
  auto& icm = ISControlManager::sharedInstance();
  icm.setDelegate(&writer);
  icm.connectBtUsingCBManager(p, central);
  run(300ms);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 20)) << "the transmit in flight only";
  // 380 bytes are left, which at MTU 185 is chunks of 182, 182 and 16. Two credits pay for the
  // first two, and the last goes out on one that the module gives back.
  module->grantCredits(2);
  run(200ms);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 400));
  EXPECT_TRUE(module->violations().empty());
  icm.setDelegate(&upper);
}

TEST_F(TransportTest, CentralScansWhenBluetoothComesOn) {
  addModule(settings());
  ASSERT_TRUE(handOver());
  auto& icm = ISControlManager::sharedInstance();
  // The scan is stopped first, so that scanning at the end can only come from Bluetooth being
  // switched on again.
  icm.stopScaning();
  run(10ms);
  EXPECT_FALSE(central->isScanning());
  radio->setPoweredOn(false);
  run(100ms);
  radio->setPoweredOn(true);
  run(100ms);
  EXPECT_TRUE(central->isScanning());
}

TEST_F(TransportTest, NameChangeSendsMpEnableThenTheNameAndItsMemoryCopy) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  // Connecting already sent vendor commands, so the new ones are counted from here.
  std::size_t before = module->vendorCommands().size();
  ISControlManager::sharedInstance().changeDeviceName("NEW-NAME-01");
  run(100ms);
  auto commands = module->vendorCommands();
  ASSERT_EQ(commands.size(), before + 3);
  // The name fills a field of 16 bytes: 11 characters and 5 zeros. The 10 just before it in both
  // commands is that length in hexadecimal.
  const std::string name = hex(Bytes{'N', 'E', 'W', '-', 'N', 'A', 'M', 'E', '-', '0', '1', 0, 0, 0, 0, 0});
  EXPECT_EQ(hex(commands[before]), "03");
  EXPECT_EQ(hex(commands[before + 1]), "0b000b10" + name);
  EXPECT_EQ(hex(commands[before + 2]), "094e0b10" + name);
  EXPECT_EQ(module->advertisedName(), "NEW-NAME-01");
  // The path keeps its copy padded with spaces to the 16 characters, while the module advertises
  // the name without padding. Comparing the two directly would find them different.
  EXPECT_EQ(path->deviceName(), "NEW-NAME-01     ");
  EXPECT_EQ(path->airPatchAction(), 5);
}

// ---- Starting a session over (what the transport fuzz harness does per input) --------------------

TEST_F(TransportTest, SavedSessionIsPutBackAndTheRestartedModuleAgreesWithIt) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  run(100ms);
  // The state is saved when the connection has settled and no write is out. Size and credits are
  // also kept apart, so the restore is checked against values read through the path.
  const auto saved = path->saveSession();
  const auto credit = path->transmit().credit();
  const auto size = path->transmit().transmitSize();
  const auto maxCredit = path->transmit().maxCredit();
  ASSERT_EQ(credit, 8u);

  // A session that moved every part of its state: credits held back, a
  // forged credit event with another MTU, bytes left in the buffer, a
  // connection-parameter update under way.
  module->setStarveCredits(true);
  path->writeData(sequence(0, 3000));
  // The MTU 0x0100 gives chunks of 253, and five credits are added. Even if all of those were
  // spent at once, 1456 + 1265 = 2721 bytes are fewer than 3000, so some stay in the buffer.
  path->updateAirPatchEvent({0x00, 0x24, 0x01, 0x00, 0x05});
  ASSERT_FALSE(path->setMaxConnectionIntervalConnectionTimeoutConnectionLatency(100, 1000, 0));
  // Short on purpose: the connection-parameter update has to be still under way when the session
  // is put back.
  run(5ms);
  // These checks guard the test itself. If a value had not moved, finding it equal after the
  // restore would prove nothing.
  ASSERT_NE(path->transmit().credit(), credit);
  ASSERT_NE(path->transmit().transmitSize(), size);
  ASSERT_GT(path->writeBufferLength(), 0u);
  ASSERT_EQ(path->updateConnectionParameterStep(), 1);

  // The order matters. The buffer is emptied first, and then a second passes for queued work and
  // the module's answers to run out. Anything still pending after the restore could change the
  // state just put back.
  path->cancelWriteData();
  run(1s);
  path->restoreSession(saved);
  // The module has to start out holding the same view: eight credits with the phone. Restoring one
  // side alone would leave the two counts apart, and the next burst would stall or overrun the
  // module.
  module->restart(/*creditsGranted=*/true);
  EXPECT_EQ(path->transmit().credit(), credit);
  EXPECT_EQ(path->transmit().maxCredit(), maxCredit);
  EXPECT_EQ(path->transmit().transmitSize(), size);
  EXPECT_EQ(path->writeBufferLength(), 0u);
  EXPECT_EQ(path->updateConnectionParameterStep(), 0);
  EXPECT_EQ(path->connectionParameter(), saved.state.connectionParameter);
  EXPECT_EQ(path->backupConnectionParameter(), saved.state.backupConnectionParameter);
  EXPECT_EQ(module->creditsHeldByPhone(), credit);

  // The two sides agree: a burst counted from zero again arrives whole, on
  // credits the module knows the phone holds.
  module->responder()->clear();
  path->writeData(sequence(0, 3000));
  run(1s);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 3000));
  EXPECT_TRUE(module->violations().empty());
  EXPECT_TRUE(path->transmit().canDisconnect());
}

TEST_F(TransportTest, RestartedModuleIsAsMade) {
  auto s = settings();
  s.hardwareRevision = "5050_SPP_X";  // the path patches its memory
  s.firmwareRevision = "20230201";
  s.memoryValue = 0x0012;
  auto module = addModule(s);
  ASSERT_TRUE(handOver());
  ISControlManager::sharedInstance().changeDeviceName("NEW-NAME-01");
  ISControlManager::sharedInstance().updateConnectionParameter();
  run(200ms);
  // Each step here changes something that a restart has to undo: credits, the kind of answer, the
  // sequence check, and above them the name, the patched memory and the parameter reads.
  module->grantCredits(3);
  module->setGarble(Garble::Status);
  ISControlManager::sharedInstance().writeData({1, 2, 3});  // out of sequence: a violation
  run(200ms);
  ASSERT_EQ(module->memory(0xD97E), 0x0017);
  ASSERT_EQ(module->advertisedName(), "NEW-NAME-01");
  ASSERT_FALSE(module->violations().empty());

  // A module newly made from the same settings is the measure, so the expected values need not be
  // repeated here.
  sim::sr::SrModule fresh(s);
  // Without the argument the module takes it that the phone holds no credits, as before a first
  // credit request. That suits a new connection, not a path that keeps its session.
  module->restart();
  EXPECT_EQ(module->memory(0xD97E), fresh.memory(0xD97E));
  EXPECT_EQ(module->advertisedName(), fresh.advertisedName());
  EXPECT_EQ(module->name(), fresh.name());
  EXPECT_EQ(module->vendorCommands().size(), 0u);
  EXPECT_TRUE(module->violations().empty());
  EXPECT_TRUE(module->writes().empty());
  EXPECT_EQ(module->linkStats().bytesTaken, 0u);
  EXPECT_EQ(module->connectionParameterReads(), 0);
  EXPECT_EQ(module->creditsHeldByPhone(), 0u);
  EXPECT_EQ(module->queuedPackets(), 0u);

  module->restart(/*creditsGranted=*/true);
  EXPECT_EQ(module->creditsHeldByPhone(), s.credits);

  // The garble is gone with the restart: a credit request is answered well.
  auto path = std::dynamic_pointer_cast<sr::ISBLEDataPath>(
      ISControlManager::sharedInstance().connectedAccessory().front());
  const auto credit = path->transmit().credit();
  // The link outlived the restarts, so the request can be made again on the same path. The grant
  // adds to the credits already held; an answer still garbled in its status would be ignored and
  // leave the number as it was.
  path->transmit().enableReliableBurstTransmitAndAirPatchCharacteristic(path->peripheral(), path->airPatchChar());
  run(50ms);
  EXPECT_EQ(path->transmit().credit(), credit + s.credits);
}

TEST(SrModuleSettings, DeviceKeysOverrideSettingsAndBadOnesAreLogged) {
  platform::Settings settings;
  // The first key is good and takes effect. The second has a value that is not a number, so the
  // default of 4 stands. The third is no known key and would go unnoticed but for the warning.
  settings.set("sim.sr.credits", 3);
  settings.set("sim.sr.packetsPerEvent", "many");
  settings.set("sim.sr.creditz", 3);
  platform::CapturingLogSink log(platform::LogLevel::Warn);
  auto s = sim::sr::moduleSettingsFromJson(
      {{"family", "sr"}, {"name", "SR-X"}, {"mtu", 247}, {"garble", "short"}, {"bogus", 1}}, settings);
  EXPECT_EQ(s.name, "SR-X");
  EXPECT_EQ(s.mtu, 247u);
  EXPECT_EQ(s.credits, 3u);
  EXPECT_EQ(s.packetsPerEvent, 4u);
  EXPECT_EQ(s.garble, sim::sr::Garble::Short);
  EXPECT_TRUE(log.contains("sim.sr.packetsPerEvent"));
  EXPECT_TRUE(log.contains("bogus"));
  EXPECT_TRUE(log.contains("sim.sr.creditz"));
}

// Values that simulate a fault (no credits, the smallest MTU) are kept; a
// value outside a knob's range is never clamped or wrapped without a word: it
// is warned about once, whichever device reads it, and the default applies.
TEST(SrModuleSettings, OutOfRangeKnobsAreWarnedOnceAndFaultValuesKept) {
  // One log covers both halves: the first must leave it empty, and the second is compared line by
  // line.
  platform::CapturingLogSink log(platform::LogLevel::Warn);
  {
    platform::Settings settings;
    settings.set("sim.sr.credits", 0);
    settings.set("sim.sr.mtu", 23);
    const auto s = sim::sr::moduleSettingsFromJson({{"family", "sr"}}, settings);
    EXPECT_EQ(s.credits, 0u);
    EXPECT_EQ(s.mtu, 23u);
    EXPECT_TRUE(log.lines().empty());
  }
  platform::Settings settings;
  settings.set("sim.sr.credits", -1);
  settings.set("sim.sr.mtu", 5);
  settings.set("sim.sr.packetsPerEvent", 0);
  // 65559 cut to 16 bits would be 23, which is also the default, so the value read back cannot
  // show whether it was wrapped. The warning in the log is what tells the two apart.
  settings.set("sim.sr.memoryValue", 65536 + 23);
  // The second device reads the same bad settings again. The exact list below has one line for
  // each setting, so a repeated warning for the second device would fail the test.
  for (const char* name : {"SR-A", "SR-B"}) {
    const auto s = sim::sr::moduleSettingsFromJson({{"family", "sr"}, {"name", name}}, settings);
    EXPECT_EQ(s.credits, 8u);
    EXPECT_EQ(s.mtu, 185u);
    EXPECT_EQ(s.packetsPerEvent, 4u);
    EXPECT_EQ(s.memoryValue, 0x17);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             R"(settings: "sim.sr.mtu" is 5, not a whole number from 23 to 517; 185 is used instead)",
                             R"(settings: "sim.sr.credits" is -1, not a whole number from 0 to 255; 8 is used instead)",
                             R"(settings: "sim.sr.packetsPerEvent" is 0, not a whole number from 1 to 64; 4 is used instead)",
                             R"(settings: "sim.sr.memoryValue" is 65559, not a whole number from 0 to 65535; 23 is used instead)",
                         }));
  // A device key out of range falls back to the setting.
  log.clear();
  // The bad setting is replaced by a good one that differs from the default of 185. The device's
  // 600 is above 517, so a result of 100 shows that the fallback goes to the setting first.
  settings.set("sim.sr.mtu", 100);
  const auto s = sim::sr::moduleSettingsFromJson({{"family", "sr"}, {"mtu", 600}}, settings);
  EXPECT_EQ(s.mtu, 100u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("device key \"mtu\" is 600"), std::string::npos) << log.lines()[0];
}

}  // namespace
}  // namespace srtest

namespace srtest {
namespace {

TEST_F(TransportTest, OperationsNothingCallsStillWork) {
  auto module = addModule(settings());
  auto path = handOver();
  ASSERT_TRUE(path);
  auto& icm = ISControlManager::sharedInstance();

  // The standard connection-parameter update: 20 ms, 500 ms, latency 0.
  module->clearWrites();
  icm.updateConnectionParameter();
  run(100ms);
  // Other writes may be on record too, so the loop picks out those to the connection-parameter
  // characteristic before it compares the value.
  bool updated = false;
  for (const auto& w : module->writes())
    if (w.characteristic == platform::ble::uart::kConnectionParameterCharacteristic)
      updated = hex(w.value) == "ff0800100000003200";
  EXPECT_TRUE(updated);

  // A restored peripheral is listed like a discovered one.
  icm.clearList();
  // Clearing the list forgets the connected reader as well, but does not close its link: further
  // down the same peripheral is restored and comes back as connected.
  EXPECT_TRUE(icm.devices().empty());
  icm.centralManagerWillRestoreState(*central, {path->peripheral()});
  EXPECT_EQ(icm.devices().size(), 1u);

  // A fresh scan lists what is in range again (the connected reader does not advertise).
  auto other = addModule(settings("SR-Reader-0002", "5A:52:00:00:00:02"));
  // The scan starts over from an empty list, and the reader restored just above goes with it. What
  // is listed 500 ms later was therefore found by this scan.
  icm.scanDeviceList(0);
  EXPECT_TRUE(icm.devices().empty());
  run(500ms);
  EXPECT_EQ(icm.devices().size(), 1u);

  icm.clearList();
  icm.centralManagerWillRestoreState(*central, {path->peripheral()});
  ASSERT_EQ(icm.connectedAccessory().size(), 1u) << "a connected peripheral is listed as connected";
  // The connected list is empty as soon as the call returns, while the link itself is checked
  // after the loop has run. An empty list does not yet mean that the peripheral is disconnected.
  icm.disconnectAllDevices();
  EXPECT_TRUE(icm.connectedAccessory().empty());
  run(50ms);
  EXPECT_EQ(path->state(), 0);
}

}  // namespace
}  // namespace srtest
