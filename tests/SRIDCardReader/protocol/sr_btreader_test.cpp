// The reader command protocol against the simulated SR reader, on virtual
// time: the two-second primitive, its receive rules and the SR command set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "SRIDCardReader/protocol/btreader.h"
#include "SRIDCardReader/protocol/reader_commands.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim_transport.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using sim::sr::Fault;
using test::hex;
using test::runOnWorker;
using test::SimTransport;
using test::toHex;

// Runs btreader against SimTransport on a manual clock, so each wait is compared with an exact
// duration. The blocking reader calls run on a worker thread while the main thread turns the run
// loop that delivers the replies; a call made without that would never see time pass. The early
// tests pin down the raw request primitive, the later ones the commands, connection events and
// locking built on it. The run loop and the settings are shared by the whole process, so the
// settings are reset before a configuration is read and the loop is emptied around each test.
sim::sr::ReaderConfig srConfig() {
  platform::settings().reset();
  return sim::sr::ReaderConfig::fromSettings();
}

class BtreaderTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::RunLoop::main().cancelAll(); }
  void TearDown() override {
    // The timers hold a bare pointer to the transport, so none may still be queued when the
    // fixture's members are destroyed.
    platform::RunLoop::main().runFor(5s);  // late pieces land before the objects go
    platform::RunLoop::main().cancelAll();
  }

  struct Result {
    int rc;
    Bytes reply;
    platform::Duration took;
  };
  // Sends one raw request and gathers the return code, the reply bytes and the virtual time it
  // took. The capacity is the size of the caller's buffer, which a test can make too small on
  // purpose.
  Result request(const Bytes& req, std::size_t capacity = 5000) {
    Result r{};
    std::vector<std::uint8_t> buf(capacity);
    // A start value no reply has: if the call left the length alone, the reply below would fill
    // the whole capacity and the size checks would fail.
    std::uint16_t len = 0xBEEF;
    r.took = runOnWorker([&] {
      r.rc = reader.send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), buf, &len);
    });
    // The length is capped at the capacity, so a reported length larger than the buffer can't make
    // the copy run past its end.
    r.reply.assign(buf.begin(), buf.begin() + std::min<std::size_t>(len, capacity));
    if (len == 0) r.reply.clear();
    return r;
  }

  // The order of these members matters: the clock stands before the transport and reader are
  // built, and the reader, which refers to the transport, is destroyed before it.
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  SimTransport transport{srConfig()};
  btreader reader{transport};
};

TEST_F(BtreaderTest, PrimitiveTimingAndReceiveRules) {
  const Bytes version = srCommand(0x26);
  struct Case {
    Fault fault;
    int rc;
    platform::Duration took;
    std::size_t bytes;  // reply bytes handed back
  };
  // Six bytes of header (55 AA, two length bytes, command, status), six of text and one check byte
  // make 13.
  const std::size_t full = 6 + 6 + 1;  // "V2.0.3"
  // A complete reply ends the wait at once. At the deadline or on a dropped link, what has arrived
  // counts as a reply if it is more than 4 bytes: half of 13 is 6, so the torn reply still gives
  // 0.
  const Case cases[] = {
      {Fault::None, 0, 0ms, full},
      {Fault::Split, 0, 400ms, full},          // returns at the last piece
      {Fault::Silence, -1, 2s, 0},
      {Fault::OverLong, 0, 2s, full + 1},      // never complete: taken at the deadline
      {Fault::Torn, 0, 2s, full / 2},          // more than 4 bytes at the deadline
      {Fault::WrongLength, 0, 2s, full},
      {Fault::First0x20, -1, 0ms, 0},          // discarded at once
      {Fault::Empty55, -1, 0ms, 0},
      {Fault::JustBefore2s, 0, 1900ms, full},
      {Fault::JustAfter2s, -1, 2s, 0},
      {Fault::DropMidReply, 0, 0ms, full / 2}, // the drop ends the wait at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::sr::toText(c.fault));
    transport.engine().setFault(c.fault);
    const Result r = request(version);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.took, c.took);
    EXPECT_EQ(r.reply.size(), c.bytes);
    platform::RunLoop::main().runFor(3s);  // late pieces of this case land before the next
  }
}

TEST_F(BtreaderTest, ShortReplyAtDeadlineGivesMinusOneWithItsLength) {
  transport.engine().setFault(Fault::Silence);
  // Length 0x0A announces 10 + 5 = 15 bytes, so these 4 never complete the frame. Four is not more
  // than 4, hence -1 at the deadline, yet the length is still reported.
  transport.deliver(hex("55aa0a00"), 100ms);
  std::vector<std::uint8_t> buf(64);
  std::uint16_t len = 0;
  int rc = 0;
  const auto took = runOnWorker([&] {
    const Bytes req = srCommand(0x26);
    rc = reader.send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), buf, &len);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(took, 2s);
}

TEST_F(BtreaderTest, WriteFailureDisconnectAndEarlyReplyEndTheWaitAtOnce) {
  // The transport reports this failure from inside writeData, on the worker thread and before the
  // wait begins, so the signal must not be lost when it comes early.
  transport.failWrites = true;
  Result r = request(srCommand(0x26));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.took, 0ms);
  transport.failWrites = false;

  transport.engine().setFault(Fault::Silence);
  // Virtual time stands still until the request runs, so the 300 ms count from its start.
  transport.dropLink(300ms);
  r = request(srCommand(0x26));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.took, 300ms);

  transport.engine().setFault(Fault::None);
  transport.replyInsideWrite = true;  // complete before the wait is taken
  r = request(srCommand(0x26));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.took, 0ms);
  // Dropping the 6 header bytes and the check byte leaves the 6 characters of the version.
  EXPECT_EQ(toHex(Bytes(r.reply.begin() + 6, r.reply.end() - 1)), toHex(Bytes{'V', '2', '.', '0', '.', '3'}));
}

TEST_F(BtreaderTest, ReplyLongerThanTheCallersBufferIsNotCopied) {
  const Result r = request(srCommand(0x26), 12);  // the reply has 13 bytes
  EXPECT_EQ(r.rc, -1);
  // An empty reply also shows that the length was set to 0; left at its start value it would have
  // given 12 bytes here.
  EXPECT_TRUE(r.reply.empty());
}

TEST_F(BtreaderTest, SrCommandSet) {
  std::uint8_t data[300];
  std::int32_t len = 0;
  int rc = 0;
  runOnWorker([&] { rc = reader.cardPoweronLength(std::span(data, 64), &len); });
  EXPECT_EQ(rc, 0);
  // The checked commands hand back the payload alone, without header or check byte.
  EXPECT_EQ(toHex(Bytes(data, data + len)), "3b9f95801fc78031e073");

  runOnWorker([&] { rc = reader.getVersionLength(std::span(data, 64), &len); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(data, data + len), "V2.0.3");
  runOnWorker([&] { rc = reader.getSerialNumLength(std::span(data, 64), &len); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(data, data + len), "1A3B5C7D9E");

  const Bytes select = hex("00a40000022fe2");
  transport.engine().setApdu(select, hex("6f10 9000"));
  runOnWorker([&] { rc = reader.cardTransmitApdulenResponseReslen(select.data(), select.size(), std::span(data, 300), &len); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(toHex(Bytes(data, data + len)), "6f109000");
  // Length 9 counts the command, the status and the 7 APDU bytes, but not the check byte 79.
  EXPECT_EQ(toHex(transport.engine().received().back()), "55aa0900120000a40000022fe279");

  const int writes = transport.writes;
  // One byte over the limit: 294 + 7 would make a frame of 301 bytes, and the largest is 300. The
  // command answers -3 before it writes anything.
  const Bytes big(294, 0);
  runOnWorker([&] { rc = reader.cardTransmitApdulenResponseReslen(big.data(), big.size(), std::span(data, 300), &len); });
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(transport.writes, writes) << "nothing sent";

  // The raw commands return the whole frame, so the command is read at index 4 and the status at
  // index 5.
  std::uint16_t rlen = 0;
  runOnWorker([&] { rc = reader.openidResponse_len(std::span(data, 300), &rlen); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(data[4], 0x90);
  EXPECT_EQ(data[5], 0x00);
  transport.engine().setNoCard(true);
  runOnWorker([&] { rc = reader.openidResponse_len(std::span(data, 300), &rlen); });
  EXPECT_EQ(rc, 0) << "the status is the caller's to judge";
  EXPECT_EQ(data[5], 0x80);
  // Without a card the frame has no payload: 6 header bytes and the check byte.
  EXPECT_EQ(rlen, 7);
  transport.engine().setNoCard(false);

  // A bad check byte gets a non-zero status.
  const Bytes bad = hex("55aa0200260027");
  // The check byte ought to be 26 ^ 00 = 26. The frame goes out as the caller built it, the engine
  // notes the violation, and the call still gives 0 because a reply came.
  runOnWorker([&] { rc = reader.authidPara_lenResponseResponse_len(bad.data(), bad.size(), std::span(data, 300), &rlen); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(data[5], 0);
  EXPECT_EQ(transport.engine().violations(), std::vector<std::string>{"bad check byte"});

  // Non-zero statuses fail the checked commands with -3.
  transport.engine().setFault(Fault::StatusNonZero);
  runOnWorker([&] { rc = reader.cardPoweronLength(std::span(data, 64), &len); });
  EXPECT_EQ(rc, -3);
  runOnWorker([&] { rc = reader.cardTransmitApdulenResponseReslen(select.data(), select.size(), std::span(data, 300), &len); });
  EXPECT_EQ(rc, -3);
  // A time-out, -1 from the primitive, also reaches the caller of a checked command as -3.
  transport.engine().setFault(Fault::Silence);
  runOnWorker([&] { rc = reader.getVersionLength(std::span(data, 64), &len); });
  EXPECT_EQ(rc, -3);
}

TEST_F(BtreaderTest, PowerOnReplyOfNineBytesIsRefused) {
  transport.engine().setFault(Fault::Silence);
  std::uint8_t data[64];
  std::int32_t len = 0;
  int rc = 0;
  // Length 4 + 5 gives 9, so the frame is complete and the refusal comes from the minimum size of
  // 10. The engine is silent, which leaves this as the only reply.
  transport.deliver(hex("55aa04001100aabb00"), 10ms);  // 9 bytes, announced 9
  runOnWorker([&] { rc = reader.cardPoweronLength(data, &len); });
  EXPECT_EQ(rc, -3);
  transport.deliver(hex("55aa05001100aabbcc00"), 10ms);  // 10 bytes
  runOnWorker([&] { rc = reader.cardPoweronLength(data, &len); });
  EXPECT_EQ(rc, 0);
  // 10 bytes less the header and check byte, 7 together, leave 3.
  EXPECT_EQ(len, 3);
}

TEST_F(BtreaderTest, ApduReplyNeedsEightBytes) {
  transport.engine().setFault(Fault::Silence);
  const Bytes select = hex("00a40000022fe2");
  std::uint8_t data[300];
  std::int32_t len = 0;
  int rc = 0;
  // Complete as a frame, since 2 + 5 = 7, but with nothing between status and check byte.
  transport.deliver(hex("55aa0200120012"), 10ms);  // 7 bytes: no response byte
  runOnWorker([&] { rc = reader.cardTransmitApdulenResponseReslen(select.data(), select.size(), data, &len); });
  EXPECT_EQ(rc, -3);
  transport.deliver(hex("55aa030012009082"), 10ms);  // 8 bytes: one
  runOnWorker([&] { rc = reader.cardTransmitApdulenResponseReslen(select.data(), select.size(), data, &len); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(data[0], 0x90);
}

TEST_F(BtreaderTest, ConnectionListAndScan) {
  struct Recorder : btreaderDelegate {
    std::vector<std::pair<std::string, int>> states;
    std::vector<std::size_t> lists;
    void onReaderStateChangeState(const std::string& n, std::int32_t s) override { states.emplace_back(n, s); }
    void didUpdatePeripheralList(const ReaderPathList& l) override { lists.push_back(l.size()); }
  } rec;
  reader.setDelegate(&rec);
  EXPECT_TRUE(reader.connectBtUsingCBManager(nullptr, nullptr));
  // The transport answers the hand-over after 100 ms, so 200 ms is enough for the connection to be
  // reported.
  platform::RunLoop::main().runFor(200ms);
  EXPECT_TRUE(reader.is_connected());
  reader.readConnected(transport.path());  // again: nothing changes
  ASSERT_EQ(rec.states.size(), 1u);
  EXPECT_EQ(rec.states[0], std::make_pair(std::string("SR-Reader-01"), 2));

  // An unknown name is refused before the transport is asked to connect.
  EXPECT_EQ(reader.openReader("nobody"), -1);
  EXPECT_EQ(transport.connectDeviceCalls, 0);
  transport.listDevices({transport.path()});
  EXPECT_EQ(rec.lists, std::vector<std::size_t>{1});
  EXPECT_EQ(reader.openReader("SR-Reader-01"), 0);  // connectedList holds the reader
  EXPECT_EQ(transport.connectDeviceCalls, 1);

  reader.startScan();
  EXPECT_EQ(transport.scans, 1);
  // One scan at the start and one at each of 1, 2 and 3 s make 4.
  platform::RunLoop::main().runFor(3500ms);
  EXPECT_EQ(transport.scans, 4) << "refreshed every 1.0 s";
  reader.stopScan();
  platform::RunLoop::main().runFor(3s);
  EXPECT_EQ(transport.scans, 4);

  transport.dropLink();
  platform::RunLoop::main().runFor(10ms);
  EXPECT_FALSE(reader.is_connected());
  ASSERT_EQ(rec.states.size(), 2u);
  EXPECT_EQ(rec.states[1].second, 0);
  EXPECT_TRUE(reader.connectedList().empty());
  // Listed but not connected: the open answers -1.
  transport.listDevices({transport.path()});
  // The transport is asked this time, and the count rises to 2, but no connection follows.
  EXPECT_EQ(reader.openReader("SR-Reader-01"), -1);
  EXPECT_EQ(transport.connectDeviceCalls, 2);
  // The recorder is a local and dies before TearDown turns the loop again, so the reader must let
  // go of it here.
  reader.setDelegate(nullptr);
}

TEST_F(BtreaderTest, DisconnectWaitsForTheRequestInFlight) {
  EXPECT_TRUE(reader.connectBtUsingCBManager(nullptr, nullptr));
  platform::RunLoop::main().runFor(200ms);
  ASSERT_FALSE(reader.connectedList().empty());
  transport.engine().setFault(Fault::Silence);  // the request waits its 2 s
  std::atomic<bool> requestDone{false}, disconnected{false};
  const Bytes version = srCommand(0x26);
  platform::detachThread("test.request", [&] {
    std::vector<std::uint8_t> buf(64);
    std::uint16_t len = 0;
    reader.send_cmd_to_readerPara_lenResponseResponse_len(version.data(), version.size(), buf, &len);
    requestDone = true;
  });
  // The request runs from 0 to 2 s and the disconnect starts at 0.5 s. The checks at 1.5 s
  // therefore fall while the request still waits.
  platform::RunLoop::main().runFor(500ms);
  platform::detachThread("test.disconnect", [&] {
    reader.disconnectBt(nullptr);
    disconnected = true;
  });
  platform::RunLoop::main().runFor(1s);
  EXPECT_FALSE(requestDone.load());
  EXPECT_EQ(transport.disconnects, 0) << "the request in flight ends first";
  platform::RunLoop::main().runUntil(platform::deadlineAfter(5s), [&] { return disconnected.load(); });
  EXPECT_TRUE(requestDone.load());
  EXPECT_EQ(transport.disconnects, 1);
}

TEST(BtreaderRandom, StaysWithinItsBounds) {
  // Both bounds are inclusive. The full 32-bit range holds 2^32 values, more than a 32-bit span
  // can count, and a reversed pair such as 7, 3 gives its first value.
  for (auto [lo, hi] : {std::pair{1, 6}, std::pair{5, 5}, std::pair{INT32_MIN, INT32_MAX}, std::pair{7, 3}}) {
    for (int i = 0; i < 200; ++i) {
      const std::int32_t v = btreader::getRandomNumberTo(lo, hi);
      if (lo <= hi) {
        EXPECT_GE(v, lo);
        EXPECT_LE(v, hi);
      } else {
        EXPECT_EQ(v, lo);
      }
    }
  }
}

}  // namespace
}  // namespace sr
