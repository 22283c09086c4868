// MySocket against the simulated decoding server and its faults, on the
// driven clock: replies whole or cut, its 3 s, 1 s and 20 s time-outs, the
// paced reconnect and the server change.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SYDIDCardReader/dc_protocol.h"
#include "SYDIDCardReader/my_socket.h"
#include "dc_runaway_guard.h"
#include "dc_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/servers/dc_decoding_server.h"

namespace {

using namespace std::chrono_literals;
using sim::servers::DcServerFault;
namespace dlg = sim::servers::dialogue;

struct Rx : SocketDelegate {
  std::vector<Bytes> got;
  std::function<void()> then;  // runs inside the report, after the bytes are kept
  void socketDidRecv(const Bytes& d) override {
    got.push_back(d);
    if (then) then();
  }
};

class MySocketTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  sim::servers::DcDecodingServer server;
  Rx rx;
  MySocket& link = MySocket::sharedInstance();
  DCProtocol proto{std::string("00112233445566778899aabbccddeeff00112233")};
  dc_test::RunawayGuard guard;

  void SetUp() override {
    platform::RunLoop::main().cancelAll();
    link.resetForTesting();
    ASSERT_TRUE(server.start());
    link.setSocketHost("127.0.0.1");
    link.setSocketPort(server.port());
    link.setSocketDelegate(&rx);
  }
  void TearDown() override {
    link.resetForTesting();
    server.stop();
    dc::stepCounter = 0;
    platform::RunLoop::main().cancelAll();
  }
  // Runs of the driven clock that end the test when requests are resent without bound.
  void run(platform::Duration d) { guard.run(d); }
  bool runUntil(const std::function<bool()>& done, platform::Duration max = 60s) {
    return guard.runUntil(done, max);
  }
  void connect() {
    link.doConnectToHost();
    ASSERT_TRUE(runUntil([&] { return link.state() == 0; }, 1s));
  }
  // The request carrying the reader's first message.
  Bytes stepOne() {
    dc::stepCounter = 1;
    return proto.encodeToServer(dlg::relayFrame(3, 1, {0x00, 0x01, 'R', 'U', 'V'}));
  }
  // The request carrying card slice 1, after the step-1 reply was decoded.
  Bytes stepTwo() {
    dc::stepCounter = 2;
    Bytes slice{1};
    slice.resize(1 + dlg::sliceSize(1), 0x20);
    return proto.encodeToServer(dlg::relayFrame(3, 3, slice));
  }
};

TEST_F(MySocketTest, OneRequestOneWholeReplyAndAKeepConnectTimerThatSendsNothing) {
  connect();
  EXPECT_EQ(link.keepConnectTicks(), 1);  // fired once at once
  link.doSendDataTag(stepOne(), 0);
  ASSERT_TRUE(runUntil([&] { return !rx.got.empty(); }, 1s));
  auto frame = proto.decodeFromServer(rx.got[0]);
  ASSERT_TRUE(frame) << server.violations().size();
  EXPECT_EQ(rx.got[0].size(), dc::serverReplyWholeLength(rx.got[0]));
  run(45s);
  EXPECT_EQ(link.keepConnectTicks(), 3);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(link.state(), 0u);
  EXPECT_EQ(link.connectAttempts(), 1);
}

// A reply waits for its second segment up to the gap after its last byte
// (a setting); a later segment is cut off: what came is handed over at the
// gap and the connection stays.
TEST_F(MySocketTest, AReplyInTwoSegmentsIsReadWholeWithinTheGap) {
  struct Case {
    platform::Duration pause;
    double gapSetting;  // 0: the default 2 s
    bool whole;
    platform::Duration took;
  } cases[] = {
      {500ms, 0, true, 500ms},
      {1900ms, 0, true, 1900ms},
      {2500ms, 0, false, 2s},
      {5s, 6, true, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.pause).count());
    platform::settings().reset();
    if (c.gapSetting > 0) platform::settings().set(MySocket::kReplyGapSetting, c.gapSetting);
    link.resetForTesting();
    link.setSocketHost("127.0.0.1");
    link.setSocketPort(server.port());
    link.setSocketDelegate(&rx);
    rx.got.clear();
    server.setFault(DcServerFault::Split);
    server.setSplitPause(c.pause);
    connect();
    const auto start = clock.now();
    link.doSendDataTag(stepOne(), 0);
    ASSERT_TRUE(runUntil([&] { return !rx.got.empty(); }, 30s));
    EXPECT_EQ(clock.now() - start, c.took);
    ASSERT_EQ(rx.got.size(), 1u);
    EXPECT_EQ(proto.decodeFromServer(rx.got[0]).has_value(), c.whole);
    run(c.pause + 1s);
    EXPECT_EQ(rx.got.size(), 1u);  // the late segment is no reply of its own
    EXPECT_EQ(link.connectAttempts(), 1);
  }
  platform::settings().reset();
}

TEST_F(MySocketTest, SilenceEndsTheConnectionAfter20sWithoutAReport) {
  server.setFault(DcServerFault::Silence);
  connect();
  const auto start = clock.now();
  link.doSendDataTag(stepOne(), 0);
  ASSERT_TRUE(runUntil([&] { return link.connectAttempts() == 2; }, 30s));
  EXPECT_EQ(clock.now() - start, 20s);
  EXPECT_TRUE(rx.got.empty());
  EXPECT_TRUE(runUntil([&] { return link.state() == 0; }, 1s));
}

TEST_F(MySocketTest, RepliesTheAppCannotUseArriveAndAreRefused) {
  struct Case {
    DcServerFault fault;
    platform::Duration took;  // until the read ends
  } cases[] = {
      {DcServerFault::CloseMidFrame, 0s}, {DcServerFault::Garbled, 0s},
      {DcServerFault::Short, 2s},         {DcServerFault::LengthBelow4, 0s},
      {DcServerFault::LengthNegative, 0s}, {DcServerFault::LengthPastBytes, 2s},
      {DcServerFault::ErrorStatus, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::servers::toText(c.fault));
    link.resetForTesting();
    link.setSocketHost("127.0.0.1");
    link.setSocketPort(server.port());
    link.setSocketDelegate(&rx);
    rx.got.clear();
    server.setFault(c.fault);
    connect();
    const auto start = clock.now();
    link.doSendDataTag(stepOne(), 0);
    ASSERT_TRUE(runUntil([&] { return !rx.got.empty(); }, 30s));
    EXPECT_LT(clock.now() - start, c.took + 1s);
    EXPECT_GE(clock.now() - start, c.took);
    EXPECT_FALSE(proto.decodeFromServer(rx.got[0]));
    EXPECT_LE(rx.got[0].size(), MySocket::kMaxReply);
  }
}

TEST_F(MySocketTest, BytesLeftOfAReplyNeverLeadTheNextOne) {
  server.setFault(DcServerFault::LengthBelow4, 0);
  connect();
  link.doSendDataTag(stepOne(), 0);
  ASSERT_TRUE(runUntil([&] { return rx.got.size() == 1; }, 1s));
  EXPECT_EQ(rx.got[0].size(), 26u);  // the rest of the reply stays unread
  run(100ms);
  server.setFault(DcServerFault::None);
  link.doSendDataTag(stepOne(), 0);
  ASSERT_TRUE(runUntil([&] { return rx.got.size() == 2; }, 1s));
  EXPECT_EQ(rx.got[1][0], 0x7E);
  EXPECT_TRUE(proto.decodeFromServer(rx.got[1]));
}

TEST_F(MySocketTest, AServerThatClosesAfterEachReplySeesAnImmediateReconnect) {
  server.setFault(DcServerFault::CloseAfterReply);
  connect();
  link.doSendDataTag(stepOne(), 0);
  ASSERT_TRUE(runUntil([&] { return !rx.got.empty() && link.connectAttempts() == 2; }, 1s));
  EXPECT_TRUE(proto.decodeFromServer(rx.got[0]));
  EXPECT_TRUE(runUntil([&] { return link.state() == 0; }, 1s));
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

// A request that finds its connection closed by the server, before it is
// written or after, goes out again on the new connection.
TEST_F(MySocketTest, ARequestThatFindsTheConnectionClosedGoesOutOnTheNextOne) {
  for (const DcServerFault fault : {DcServerFault::CloseAfterReply, DcServerFault::CloseOnNextRequest}) {
    SCOPED_TRACE(sim::servers::toText(fault));
    link.resetForTesting();
    link.setSocketHost("127.0.0.1");
    link.setSocketPort(server.port());
    link.setSocketDelegate(&rx);
    rx.got.clear();
    const int accepted = server.connectionsAccepted();
    server.setFault(fault);
    connect();
    // The next request goes out inside the report of the reply, before the
    // server's close has been read.
    rx.then = [&] {
      if (rx.got.size() == 1 && proto.decodeFromServer(rx.got[0])) link.doSendDataTag(stepTwo(), 0);
    };
    link.doSendDataTag(stepOne(), 0);
    ASSERT_TRUE(runUntil([&] { return rx.got.size() == 2; }, 5s));
    rx.then = nullptr;
    EXPECT_TRUE(proto.decodeFromServer(rx.got[1]));
    EXPECT_TRUE(server.violations().empty()) << server.violations().front();
    EXPECT_EQ(server.connectionsAccepted() - accepted, 2);
    EXPECT_EQ(link.resends(), 1);
  }
}

// A request whose connection closes again on the new connection with
// nothing of its reply fails its exchange: an empty read is reported.
TEST_F(MySocketTest, ARequestClosedUnderTwiceFailsItsExchange) {
  server.setFault(DcServerFault::CloseOnNextRequest);
  connect();
  rx.then = [&] {
    if (rx.got.size() == 1) {
      server.setFault(DcServerFault::CloseOnRequest);
      link.doSendDataTag(stepTwo(), 0);
    }
  };
  link.doSendDataTag(stepOne(), 0);
  ASSERT_TRUE(runUntil([&] { return rx.got.size() == 2; }, 5s));
  rx.then = nullptr;
  EXPECT_TRUE(rx.got[1].empty());
  run(5s);
  EXPECT_EQ(rx.got.size(), 2u);
  EXPECT_EQ(link.resends(), 1) << "the second request went out once more, not again";
}

TEST_F(MySocketTest, ARefusedConnectIsRetriedEvery3s) {
  server.setFault(DcServerFault::Refuse);
  const auto start = clock.now();
  link.doConnectToHost();
  run(10s);
  EXPECT_EQ(link.connectAttempts(), 4);  // at 0, 3, 6 and 9 s: never a spin
  EXPECT_EQ(link.state(), 1u);
  server.setFault(DcServerFault::None);
  ASSERT_TRUE(runUntil([&] { return link.state() == 0; }, 5s));
  EXPECT_LE(clock.now() - start, 13s);
}

TEST_F(MySocketTest, DisconnectThenConnectMakesExactlyOneAttempt) {
  connect();
  link.doDisconnectSocket();
  EXPECT_EQ(link.state(), 1u);  // reported during the call
  EXPECT_EQ(link.connectTimer(), nullptr);
  link.doConnectToHost();
  run(10s);
  EXPECT_EQ(link.connectAttempts(), 2);
  EXPECT_EQ(server.connectionsAccepted(), 2);
  EXPECT_EQ(link.state(), 0u);
}

TEST_F(MySocketTest, AnExplicitConnectCancelsAPacedAttempt) {
  server.setFault(DcServerFault::Refuse);
  link.doConnectToHost();
  run(1s);
  ASSERT_TRUE(link.reconnectPending());
  server.setFault(DcServerFault::None);
  link.doConnectToHost();  // a server change starts at once
  EXPECT_FALSE(link.reconnectPending());
  ASSERT_TRUE(runUntil([&] { return link.state() == 0; }, 100ms));
  run(5s);
  EXPECT_EQ(link.connectAttempts(), 2);
  EXPECT_EQ(server.connectionsAccepted(), 1);
  link.doDisconnectSocket();
  EXPECT_FALSE(link.reconnectPending());
}

TEST_F(MySocketTest, ASendWhileConnectingWaitsAndOnAClosedSocketIsDropped) {
  platform::CapturingLogSink logs;
  link.doSendDataTag(stepOne(), 0);  // no socket yet: dropped, logged
  EXPECT_TRUE(logs.contains("dropped"));
  link.doConnectToHost();
  link.doSendDataTag(stepOne(), 0);  // connecting: waits
  ASSERT_TRUE(runUntil([&] { return !rx.got.empty(); }, 1s));
  EXPECT_TRUE(proto.decodeFromServer(rx.got[0]));
}

// A listener whose backlog is full: further connects are never answered.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

TEST_F(MySocketTest, AConnectNotAnsweredFailsAfter3s) {
  FullBacklog stuck;
  link.setSocketPort(stuck.port());
  const auto start = clock.now();
  link.doConnectToHost();
  ASSERT_TRUE(runUntil([&] { return link.reconnectPending() || link.connectAttempts() == 2; }, 10s));
  EXPECT_EQ(clock.now() - start, 3s);
  EXPECT_EQ(link.state(), 1u);
}

// A peer that accepts and never reads: a large request cannot be written.
TEST_F(MySocketTest, AWriteNotDoneWithin1sEndsTheConnection) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  link.setSocketPort(ntohs(a.sin_port));
  connect();
  const auto start = clock.now();
  link.doSendDataTag(Bytes(16 * 1024 * 1024, 0x11), 0);
  ASSERT_TRUE(runUntil([&] { return link.connectAttempts() == 2; }, 10s));
  EXPECT_EQ(clock.now() - start, 1s);
  EXPECT_TRUE(rx.got.empty());
  link.resetForTesting();
  ::close(lfd);
}

}  // namespace

namespace {

// The simulated server judges every request and names what it refuses.
TEST_F(MySocketTest, TheSimulatedServerRefusesMismatchesNamingThem) {
  connect();
  auto exchange = [&](const Bytes& req) {
    rx.got.clear();
    link.doSendDataTag(req, 0);
    EXPECT_TRUE(runUntil([&] { return !rx.got.empty(); }, 1s));
    return rx.got.empty() ? Bytes{} : rx.got[0];
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    bool afterStepOne;
    const char* named;
  } cases[] = {
      {"step-1 comm flag", [](Bytes& r) { r[12] = 0x12; }, false, "step-1 comm flag"},
      {"busi flag", [](Bytes& r) { r[14] = 0x03; }, false, "busi flag"},
      {"sub-busi flag", [](Bytes& r) { r[18] = 0x02; }, false, "sub-busi flag"},
      {"inner length", [](Bytes& r) { r[16] ^= 1; }, false, "inner length"},
      {"end byte", [](Bytes& r) { r.back() = 0x00; }, false, "does not end in 7F"},
      {"stale CRC recomputed", [](Bytes& r) { r[r.size() - 3] ^= 0xFF; }, false, "CRC is not the reader's"},
      {"later comm flag", [](Bytes& r) { r[12] ^= 0xFF; }, true, "expected the last sent"},
      {"later device id", [](Bytes& r) { r[3] ^= 0xFF; }, true, "device id differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes req = stepOne();
    if (c.afterStepOne) {
      ASSERT_TRUE(proto.decodeFromServer(exchange(req)));
      dc::stepCounter = 2;
      const Bytes slice = [] {
        Bytes d{1};
        d.resize(1 + dlg::sliceSize(1), 0x20);
        return dlg::relayFrame(3, 3, d);
      }();
      req = proto.encodeToServer(slice);
    }
    c.mutate(req);
    const std::size_t before = server.violations().size();
    const Bytes reply = exchange(req);
    EXPECT_FALSE(proto.decodeFromServer(reply));  // error status
    ASSERT_EQ(server.violations().size(), before + 1);
    EXPECT_NE(server.violations().back().find(c.named), std::string::npos) << server.violations().back();
  }
  // The untouched dialogue is accepted.
  ASSERT_TRUE(proto.decodeFromServer(exchange(stepOne())));
}

}  // namespace
