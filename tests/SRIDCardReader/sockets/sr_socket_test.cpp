// BSDSocket and BSDSocket_VornelChina against a scripted loopback peer:
// replies whole, in pieces, slowly, too long for the buffer, cut off by a
// close, or not at all; time-outs on the driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <sys/socket.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>

#include "SRIDCardReader/sockets/bsd_socket.h"
#include "SRIDCardReader/sockets/bsd_socket_vornel_china.h"
#include "SRIDCardReader/servers/data_package.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/sockets/socket_settings.h"
#include "loopback_server.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using namespace test;

// Builds a complete frame through DataPackage, so the expected bytes come from the production
// packer. The frame adds 7 bytes to its data: 40 data bytes give the 47-byte request, 300 give the
// 307-byte reply.
Bytes frame(std::uint8_t cmd, Bytes data) {
  DataPackage p;
  p.setCmd(cmd);
  p.setDatas(std::move(data));
  return p.getAllDatas();
}

// Copies bytes from up to but not including to. Only to is clamped to the buffer size, so from
// must not lie past the end of b, nor past to. Neighbouring slices share a bound, so (0, 3) and
// (3, 307) join up to the whole reply.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

const Bytes kRequest = frame(0x00, counting(40));   // what the client sends
// The length field sits in bytes 2 and 3, low byte first, and counts all but 5 bytes of the frame:
// here 302, or 2E 01. With the two bytes before it, it forms the 4-byte header at which several
// scripts below cut the reply.
const Bytes kReply = frame(0xA4, counting(300, 9));  // 307 bytes

// Runs one exchange of a fresh socket against a peer playing `script`.
struct Outcome {
  int rc;
  // Holds 0xBEEF if the exchange never stored a length, which tells "not written" apart from a
  // stored 0.
  std::uint16_t len;
  Bytes response;
  Bytes requestSeen;
  // Taken before the local socket is destroyed, so it shows what the exchange did with the
  // connection: -1 means it closed it.
  int srvSocketAfter;
};

// The peer is constructed before the socket, so the socket is destroyed first and the peer's
// destructor then joins its thread. Both are gone on return, which leaves the caller a plain
// record and no open descriptor.
template <class Socket>
Outcome exchange(std::vector<PeerStep> script, std::size_t bufferSize = 5000,
                 const Bytes& request = kRequest) {
  LoopbackServer peer(request.size(), std::move(script));
  Socket s;
  // EXPECT is needed because ASSERT can only return from a void function. After a failed connect
  // the exchange still runs.
  EXPECT_TRUE(s.connectToServer(10, "127.0.0.1", peer.port()));
  // The 0xEE fill makes bytes the socket did not write recognisable. The whole buffer goes back in
  // response, so callers cut it to len themselves.
  Bytes buf(bufferSize, 0xEE);
  std::uint16_t len = 0xBEEF;
  Outcome o;
  o.rc = s.send_to_samSendlenResponseResponse_len(
      request.data(), static_cast<std::uint16_t>(request.size()), buf, &len);
  o.len = len;
  o.response = buf;
  o.srvSocketAfter = s.srvSocket();
  // The peer stores the request before it plays the first step of its script, so any reply or
  // scripted close seen by the client means this copy is already complete.
  o.requestSeen = peer.request();
  return o;
}

// ------------------------------------------------------------------ replies

TEST(SrServerSocket, ReadsWholeRepliesHoweverTheStreamSplitsThem) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", {send(kReply)}});
  // A header split 3 + 1 was once failed with -1; TCP keeps no
  // boundaries, so the header is read whole.
  cases.push_back({"header 3 + 1", {send(slice(kReply, 0, 3)), pauseMs(20),
                                    send(slice(kReply, 3, 307))}});
  cases.push_back({"header byte by byte",
                   {send(slice(kReply, 0, 1)), pauseMs(5), send(slice(kReply, 1, 2)), pauseMs(5),
                    send(slice(kReply, 2, 3)), pauseMs(5), send(slice(kReply, 3, 307))}});
  cases.push_back({"body in pieces, slowly",
                   {send(slice(kReply, 0, 4)), pauseMs(15), send(slice(kReply, 4, 50)),
                    pauseMs(15), send(slice(kReply, 50, 51)), pauseMs(15),
                    send(slice(kReply, 51, 307))}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = exchange<BSDSocket>(c.script);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.len, kReply.size());  // length field + 5
    EXPECT_EQ(slice(o.response, 0, o.len), kReply);
    // Index 307 is the first byte past the frame and lies well inside the 5000-byte buffer, so it
    // must still hold the fill value.
    EXPECT_EQ(o.response[o.len], 0xEE) << "nothing written after the frame";
    EXPECT_EQ(o.requestSeen, kRequest);
    EXPECT_GE(o.srvSocketAfter, 0) << "a good exchange keeps the connection";
  }
}

TEST(SrServerSocket, BodiesOver4096BytesAreReadWhole) {
  // The old reading loop stopped once more than 4096 body bytes had arrived
  // yet reported the announced length, passing on bytes never received.
  const Bytes big = frame(0xF2, counting(4800, 3));
  // The frame is 4807 bytes, of which 4803 follow the 4-byte header. The pieces are 2000, 2200 and
  // 607 bytes, so the reader has to go on after the total has passed 4096.
  const Outcome o = exchange<BSDSocket>(
      {send(slice(big, 0, 2000)), pauseMs(10), send(slice(big, 2000, 4200)), pauseMs(10),
       send(slice(big, 4200, big.size()))});
  // ASSERT stops the test here on failure, because the slice below relies on a valid len.
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.len, big.size());
  EXPECT_EQ(slice(o.response, 0, o.len), big);
}

TEST(SrServerSocket, ExtraBytesAfterTheFrameAreLeftForLater) {
  Bytes two = kReply;
  const Bytes next = frame(0xA5, counting(3));
  // The second frame is 10 bytes, so 317 bytes go out in one send. The reader has to stop at the
  // announced 307 even when more is already waiting.
  two.insert(two.end(), next.begin(), next.end());
  LoopbackServer peer(kRequest.size(), {send(two)});
  BSDSocket s;
  ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", peer.port()));
  Bytes buf(5000);
  std::uint16_t len = 0;
  ASSERT_EQ(s.send_to_samSendlenResponseResponse_len(kRequest.data(), kRequest.size(), buf, &len), 0);
  EXPECT_EQ(slice(buf, 0, len), kReply);
}

TEST(SrServerSocket, FailedRepliesEndTheExchangeAndTheConnection) {
  Bytes overLong = kReply;  // announces 0x1000 + 5 bytes
  // Sets the length field to 0x1000, so the header announces 4101 bytes while the peer sends only
  // 307. The 1000-byte buffer is too small for the announced size, though it would hold what
  // actually arrives.
  overLong[2] = 0x00;
  overLong[3] = 0x10;
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    std::size_t buffer;
    // The value shows how far the exchange got. A close before the fourth header byte leaves the
    // length alone; once the header is complete, any failure sets it to 0, whether the body is cut
    // short or would not fit.
    std::uint16_t lenAfter;  // 0xBEEF: left untouched
  };
  const Case cases[] = {
      {"close before any byte", {closeConnection()}, 5000, 0xBEEF},
      {"close inside the header", {send(slice(kReply, 0, 3)), closeConnection()}, 5000, 0xBEEF},
      {"close mid-body", {send(slice(kReply, 0, 100)), closeConnection()}, 5000, 0},
      {"close one byte short", {send(slice(kReply, 0, 306)), closeConnection()}, 5000, 0},
      {"longer than the caller's buffer", {send(overLong)}, 1000, 0},
      {"one byte longer than the buffer", {send(kReply)}, 306, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer peer(kRequest.size(), c.script);
    BSDSocket s;
    ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", peer.port()));
    // The socket is given a span of c.buffer bytes only. The 16 bytes behind it are a guard zone
    // that shows any write past the span.
    Bytes buf(c.buffer + 16, 0xEE);
    std::uint16_t len = 0xBEEF;
    EXPECT_EQ(s.send_to_samSendlenResponseResponse_len(
                  kRequest.data(), kRequest.size(), std::span<std::uint8_t>(buf.data(), c.buffer),
                  &len),
              -1);
    EXPECT_EQ(len, c.lenAfter);
    // The guard bytes have to be checked before the second exchange below, since that call is
    // handed the whole buffer, guard zone included.
    for (std::size_t i = c.buffer; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(s.srvSocket(), -1) << "a failed exchange closes the connection";
    // A further exchange on the closed socket fails at once.
    EXPECT_EQ(s.send_to_samSendlenResponseResponse_len(kRequest.data(), kRequest.size(), buf, &len),
              -1);
  }
}

TEST(SrServerSocket, ExactlyFittingReplySucceeds) {
  // The upper side of the size limit: 307 bytes fit a buffer of 307, while the failure table above
  // has the same reply rejected by one of 306.
  const Outcome o = exchange<BSDSocket>({send(kReply)}, kReply.size());
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.len, kReply.size());
}

TEST(SrServerSocket, WriteToAClosedStreamFailsWithoutSignal) {
  // A write on a stream that can no longer send raises SIGPIPE, which ends
  // the process, unless the write asks not to; the exchange must just fail.
  LoopbackServer peer(0, {});
  BSDSocket s;
  ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", peer.port()));
  // Shuts only the sending side and leaves the descriptor open, so the exchange starts on a socket
  // that still looks connected. The -1 from srvSocket afterwards is therefore the exchange's own
  // doing.
  ASSERT_EQ(::shutdown(s.srvSocket(), SHUT_WR), 0);
  Bytes buf(5000);
  std::uint16_t len = 0;
  EXPECT_EQ(s.send_to_samSendlenResponseResponse_len(kRequest.data(), kRequest.size(), buf, &len), -1);
  EXPECT_EQ(s.srvSocket(), -1);
}

TEST(SrServerSocket, LogsTheExchangeAtDebugOnly) {
  for (bool frames : {true, false}) {
    // Created anew for each socket type, so lines logged by the first cannot satisfy the checks on
    // the second.
    platform::CapturingLogSink logs(platform::LogLevel::Debug);
    LoopbackServer peer(kRequest.size(), {send(kReply)});
    std::unique_ptr<ServerSocket> s;
    if (frames)
      s = std::make_unique<BSDSocket>();
    else
      s = std::make_unique<BSDSocket_VornelChina>();
    ASSERT_TRUE(s->connectToServer(10, "127.0.0.1", peer.port()));
    // The number has to be saved while the socket is connected, because srvSocket returns -1 once
    // the connection is closed.
    const std::string fd = std::to_string(s->srvSocket());
    Bytes buf(5000);
    std::uint16_t len = 0;
    // The result is not checked: the peer answers both socket types with a frame, which is not an
    // envelope, and only the log text matters here.
    s->send_to_samSendlenResponseResponse_len(kRequest.data(), kRequest.size(), buf, &len);
    s->disConnect();
    EXPECT_TRUE(logs.contains("connectToServer:127.0.0.1 port:" + peer.port()));
    // The logged bytes are the request's header: 2a 00 is 42, and 42 + 5 gives the 47 bytes
    // reported as written in the next check.
    EXPECT_TRUE(logs.contains("write socket:<55aa2a00"));
    EXPECT_TRUE(logs.contains("write socket end:47 0,err:0"));
    EXPECT_TRUE(logs.contains("close socket start"));
    EXPECT_TRUE(logs.contains("close socket end"));
    const auto lines = logs.lines();
    // Compares whole lines, since a short number such as 7 could also occur inside a port or a
    // byte dump.
    const bool fdLogged = std::any_of(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l == fd; });
    EXPECT_EQ(fdLogged, frames) << "only the frame socket logs the descriptor it closes";
    // The envelope socket differs only by the missing pause: same log text.
    EXPECT_TRUE(logs.contains("read socket4 start"));
  }
}

TEST(SrServerSocket, ConnectedSocketHasNoDelayAndBlocks) {
  // Every small frame must leave at once (TCP_NODELAY), and the descriptor is
  // back in blocking mode after a connect with a time-out.
  for (std::int64_t timeout : {std::int64_t{10}, std::int64_t{0}}) {
    for (bool frames : {true, false}) {
      SCOPED_TRACE(std::to_string(timeout) + (frames ? " frames" : " envelopes"));
      LoopbackServer peer(0, {});
      std::unique_ptr<ServerSocket> s;
      if (frames)
        s = std::make_unique<BSDSocket>();
      else
        s = std::make_unique<BSDSocket_VornelChina>();
      ASSERT_TRUE(s->connectToServer(timeout, "127.0.0.1", peer.port()));
      int noDelay = 0;
      socklen_t len = sizeof noDelay;
      ASSERT_EQ(::getsockopt(s->srvSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
      EXPECT_NE(noDelay, 0);
      const int flags = ::fcntl(s->srvSocket(), F_GETFL, 0);
      ASSERT_GE(flags, 0);
      EXPECT_EQ(flags & O_NONBLOCK, 0);
    }
  }
}

TEST(SrSocketSettings, ReceiveTimeOutSettingIsReadSafely) {
  auto& s = platform::settings();
  struct Case {
    const char* name;
    nlohmann::json value;
    double seconds;
  };
  const Case cases[] = {
      {"five", 5, 5.0},
      {"fraction", 0.25, 0.25},
      {"zero keeps the default", 0, kReceiveTimeoutDefaultSeconds},
      {"negative keeps the default", -3, kReceiveTimeoutDefaultSeconds},
      {"text keeps the default", "soon", kReceiveTimeoutDefaultSeconds},
      {"the longest accepted", kReceiveTimeoutMaxSeconds, kReceiveTimeoutMaxSeconds},
      // Beyond a nanosecond count: the default (with a warning), never an overflow.
      {"huge", 1e30, kReceiveTimeoutDefaultSeconds},
      {"largest double", 1.7976931348623157e308, kReceiveTimeoutDefaultSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings object is shared by the process, so each row replaces the value left by the row
    // before.
    s.set(kReceiveTimeoutSetting, c.value);
    EXPECT_EQ(socketReceiveTimeout(), platform::secondsF(c.seconds));
  }
  // Puts the default back for later tests in the same process; the silent-server test reads its
  // first time-out without setting it.
  s.set(kReceiveTimeoutSetting, kReceiveTimeoutDefaultSeconds);
}

// ------------------------------------------------------------------ envelopes

TEST(SrVornelChinaSocket, ReadsEnvelopesSplitIntoPieces) {
  const IdcardMsg codec(IdcardMsg::Key{});
  // The envelope adds 8 bytes to the cipher text, and its length field counts all but 4 bytes of
  // the whole: 324 + 4 = 328. Its header is 3 bytes, one fewer than a frame's, hence the 2 + 1
  // split below.
  const Bytes env = *codec.packMsgInStep(kReply, 2);  // 307 -> 320 cipher bytes, 328 in all
  ASSERT_EQ(env.size(), 328u);
  const Bytes request = *codec.packMsgInStep(kRequest, 2);
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
  };
  const Case cases[] = {
      {"whole", {send(env)}},
      {"header 2 + 1", {send(slice(env, 0, 2)), pauseMs(20), send(slice(env, 2, 328))}},
      {"many pieces", {send(slice(env, 0, 3)), pauseMs(10), send(slice(env, 3, 100)), pauseMs(10),
                       send(slice(env, 100, 327)), pauseMs(10), send(slice(env, 327, 328))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = exchange<BSDSocket_VornelChina>(c.script, 5000, request);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.len, 328);  // length field + 4
    EXPECT_EQ(codec.unPackMsgInStep(slice(o.response, 0, o.len), 2), kReply);
    EXPECT_EQ(o.requestSeen, request);
  }
}

TEST(SrVornelChinaSocket, FailuresMatchTheFrameSocket) {
  const IdcardMsg codec(IdcardMsg::Key{});
  const Bytes env = *codec.packMsgInStep(kReply, 2);
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    std::size_t buffer;
    std::uint16_t lenAfter;
  };
  const Case cases[] = {
      {"close inside the header", {send(slice(env, 0, 2)), closeConnection()}, 5000, 0xBEEF},
      {"close mid-body", {send(slice(env, 0, 200)), closeConnection()}, 5000, 0},
      {"longer than the buffer", {send(env)}, 327, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the plain default request. That is enough here, as the peer only counts the bytes it
    // receives and does not look at their form.
    const Outcome o = exchange<BSDSocket_VornelChina>(c.script, c.buffer);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.len, c.lenAfter);
    EXPECT_EQ(o.srvSocketAfter, -1);
  }
}

// ------------------------------------------------------------------ time

class SrSocketClock : public ::testing::Test {
 protected:
  // Declared before scoped_, so the clock is still alive when scoped_ is destroyed and stops using
  // it.
  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
};

TEST_F(SrSocketClock, FramePausesTwentyMillisecondsEnvelopeDoesNot) {
  // The peer answers at once (virtual time moves only once it has), so the
  // only virtual time spent is the pause. The peer is a plain thread the clock
  // cannot see: give it ample real time to answer on a loaded machine.
  clock_.setMainThreadGrace(std::chrono::seconds(5));
  {
    const auto t0 = clock_.now();
    const Outcome o = exchange<BSDSocket>({send(kReply)});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(clock_.now() - t0, std::chrono::milliseconds(20));
  }
  {
    const IdcardMsg codec(IdcardMsg::Key{});
    const Bytes request = *codec.packMsgInStep(kRequest, 2);
    const auto t0 = clock_.now();
    const Outcome o =
        exchange<BSDSocket_VornelChina>({send(*codec.packMsgInStep(kReply, 2))}, 5000, request);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(clock_.now() - t0, platform::Duration::zero());
  }
}

TEST_F(SrSocketClock, SilentServerEndsTheExchangeAtTheReceiveTimeOut) {
  auto& s = platform::settings();
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    std::uint16_t lenAfter;
  };
  const Case cases[] = {
      {"silent from the start", {}, 0xBEEF},
      {"silent after the header", {send(slice(kReply, 0, 4))}, 0},
      {"silent mid-body", {send(slice(kReply, 0, 200))}, 0},
  };
  for (double seconds : {30.0, 5.0}) {
    // The first round leaves the setting alone and so also checks that the default is 30 seconds;
    // the second sets 5 and shows that the exchange follows the setting.
    if (seconds != 30.0) s.set(kReceiveTimeoutSetting, seconds);
    EXPECT_EQ(socketReceiveTimeout(), platform::secondsF(seconds));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(seconds));
      // The peer stays connected after its script, so only the time-out can end these exchanges.
      // The 20 ms pause counts towards it: with 30 s the clock must advance by exactly 30 s, not
      // 30.02 s.
      const auto t0 = clock_.now();
      const Outcome o = exchange<BSDSocket>(c.script);
      EXPECT_EQ(o.rc, -1);
      EXPECT_EQ(o.len, c.lenAfter);
      EXPECT_EQ(o.srvSocketAfter, -1);
      // The whole exchange, pause included, is bounded by the time-out.
      EXPECT_EQ(clock_.now() - t0, platform::secondsF(seconds));
    }
  }
  s.set(kReceiveTimeoutSetting, kReceiveTimeoutDefaultSeconds);
}

TEST_F(SrSocketClock, ConnectGivesUpAfterItsTimeOut) {
  UnansweringListener host;
  if (!host.ready()) GTEST_SKIP() << "this machine answers every loopback connect";
  // Counted after the listener has opened its own descriptors, so they are part of the baseline
  // and only a descriptor left by a connect can change the number.
  const int fdsBefore = openDescriptorCount();
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas have different types and the braced list cannot be deduced.
  for (auto make : {+[]() -> std::unique_ptr<ServerSocket> { return std::make_unique<BSDSocket>(); },
                    +[]() -> std::unique_ptr<ServerSocket> {
                      return std::make_unique<BSDSocket_VornelChina>();
                    }}) {
    auto s = make();
    const auto t0 = clock_.now();
    // Cleared first, so that ETIMEDOUT below must have been set by this connect.
    errno = 0;
    EXPECT_FALSE(s->connectToServer(10, "127.0.0.1", host.port()));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(clock_.now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(s->srvSocket(), -1);
  }
  EXPECT_EQ(openDescriptorCount(), fdsBefore) << "the timed-out descriptor is closed";
}

// Time-outs from outside: a huge one connects like any other (it is bounded,
// never overflowing the clock's duration); a negative one fails at once,
// even against a peer that would answer.
TEST_F(SrSocketClock, HugeAndNegativeConnectTimeOuts) {
  const int fdsBefore = openDescriptorCount();
  struct Case {
    const char* name;
    std::int64_t timeout;
    bool connects;
  };
  // Converted to nanoseconds, 10'000'000'000'000 s would be 10^22, while a signed 64-bit count
  // ends near 9.2 * 10^18. Such values must still connect, without the virtual clock moving.
  const Case cases[] = {
      {"largest", std::numeric_limits<std::int64_t>::max(), true},
      {"past the clock's range", 10'000'000'000'000, true},
      {"past the bound", static_cast<std::int64_t>(kReceiveTimeoutMaxSeconds) + 1, true},
      {"minus one", -1, false},
      {"most negative", std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer peer(0, {});
    BSDSocket s;
    const auto t0 = clock_.now();
    errno = 0;
    EXPECT_EQ(s.connectToServer(c.timeout, "127.0.0.1", peer.port()), c.connects);
    EXPECT_EQ(clock_.now(), t0);
    if (c.connects) {
      EXPECT_GE(s.srvSocket(), 0);
    } else {
      EXPECT_EQ(errno, ETIMEDOUT);
      EXPECT_EQ(s.srvSocket(), -1);
    }
    s.disConnect();
  }
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

// ------------------------------------------------------------------ descriptors

TEST(SrServerSocket, EveryFailurePathClosesItsDescriptor) {
  // The peers run in this process, so their descriptors count too. Each block ends the life of its
  // peers and sockets before the final count is compared with this one.
  const int before = openDescriptorCount();
  {
    BSDSocket s;
    // Refused: nothing listens on a port whose listener just closed.
    std::string port;
    { LoopbackServer gone(0, {}); port = gone.port(); }
    // Three ways to fail: a refusal under a time limit, the same refusal on a blocking connect,
    // and a service name that gives no port.
    EXPECT_FALSE(s.connectToServer(10, "127.0.0.1", port));
    EXPECT_FALSE(s.connectToServer(0, "127.0.0.1", port));  // plain blocking connect
    EXPECT_FALSE(s.connectToServer(10, "127.0.0.1", "no-such-service"));
    EXPECT_EQ(s.srvSocket(), -1);
  }
  {
    // Connecting again closes the connection held before.
    LoopbackServer a(0, {}), b(0, {});
    BSDSocket s;
    ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", a.port()));
    const int first = s.srvSocket();
    ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", b.port()));
    // Only checks that a connection is held. The system may reuse the first number, so comparing
    // the two would prove nothing; a descriptor left open shows in the final count.
    EXPECT_GE(s.srvSocket(), 0);
    (void)first;
    s.disConnect();
    EXPECT_EQ(s.srvSocket(), -1);
    s.disConnect();  // nothing held: nothing happens
  }
  {
    // A socket dropped while connected closes its descriptor.
    LoopbackServer a(0, {});
    BSDSocket_VornelChina s;
    ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", a.port()));
  }
  exchange<BSDSocket>({send(slice(kReply, 0, 10)), closeConnection()});
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(SrServerSocket, DisconnectFromAnotherThreadEndsAWaitingExchange) {
  LoopbackServer peer(kRequest.size(), {});  // never answers
  BSDSocket s;
  ASSERT_TRUE(s.connectToServer(10, "127.0.0.1", peer.port()));
  std::atomic<bool> done{false};
  // A plain int is enough: the reader thread writes it and this thread reads it only after join,
  // which orders the two.
  int rc = 0;
  std::thread reader([&] {
    Bytes buf(5000);
    std::uint16_t len = 0;
    rc = s.send_to_samSendlenResponseResponse_len(kRequest.data(), kRequest.size(), buf, &len);
    done = true;
  });
  // Wait until the peer has the request, i.e. the exchange is reading.
  while (peer.request().size() < kRequest.size()) std::this_thread::yield();
  // The peer publishes the request in one piece, so its size goes from 0 straight to 47. By now
  // the request is fully written, and the close meets the exchange in its pause or its read.
  s.disConnect();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(s.srvSocket(), -1);
}

}  // namespace
}  // namespace sr
