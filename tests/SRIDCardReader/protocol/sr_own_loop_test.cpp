// The command protocol's own card-read loop against the simulated SR reader
// and a scripted SAM server on loopback, on a fast clock (a 30 s receive
// time-out passes in 1.5 s, a reader's 2 s wait in 100 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "SRIDCardReader/protocol/btreader.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "records/text.h"
#include "sim_transport.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using sim::sr::Fault;
using test::counting;
using test::runOnWorker;
using test::SimTransport;

// Runs the reader's card-read loop from a worker thread between two partners: the simulated reader
// behind SimTransport and FrameServer, which plays a script over a real loopback socket. The frame
// and f2 helpers build the scripted replies, and each test compares the return code with what
// Recorder heard on the main thread. Socket traffic takes real time, so the clock runs fast
// instead of being moved by hand. A server must exist before run is called, because its port is
// the argument.
Bytes frame(std::uint8_t cmd, std::uint8_t status, const Bytes& data) {
  // The length goes low byte first and counts command, status and data, but not the check byte: 8
  // data bytes give 0A 00.
  Bytes f = {0x55, 0xAA, static_cast<std::uint8_t>(data.size() + 2),
             static_cast<std::uint8_t>((data.size() + 2) >> 8), cmd, status};
  f.insert(f.end(), data.begin(), data.end());
  // The check byte is the XOR of command, status and data; the marker and the length stay out of
  // it.
  std::uint8_t check = cmd ^ status;
  for (auto b : data) check ^= b;
  f.push_back(check);
  return f;
}

const Bytes kText = records::utf8ToUtf16le(std::string(128, 'Z'));
const Bytes kPortrait = counting(1024, 7);

// Builds an F2 reply whose announced portrait length can differ from the bytes sent. The outer
// frame length follows the bytes sent, so a short portrait still arrives as a well-formed frame.
// No more than the 1024 bytes of kPortrait can be sent.
Bytes f2(std::size_t portraitLength, std::size_t portraitSent) {
  Bytes d = {1, 2, 3};
  // 128 characters in UTF-16 take 256 bytes.
  d.insert(d.end(), kText.begin(), kText.end());
  d.push_back(0);
  d.push_back(static_cast<std::uint8_t>(portraitLength));
  d.push_back(static_cast<std::uint8_t>(portraitLength >> 8));
  d.insert(d.end(), kPortrait.begin(), kPortrait.begin() + static_cast<std::ptrdiff_t>(portraitSent));
  return frame(0xF2, 0, d);
}

// A SAM server on 127.0.0.1 that answers each frame it reads with the next
// scripted reply; an empty reply means: send only a header, then fall silent.
class FrameServer {
 public:
  // The socket already listens when the constructor returns, so a client can connect before the
  // thread gets to accept.
  explicit FrameServer(std::vector<Bytes> replies) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, replies = std::move(replies)] { run(replies); });
  }
  ~FrameServer() {
    // The flag must be set before the join, as a server that plays silent loops until it sees it.
    // The listening socket is closed only after the thread has stopped polling it.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  int frames() const { return frames_; }
  bool accepted() const { return accepted_; }

 private:
  bool readable(int fd) {
    // Waits at most 500 times 10 ms, about 5 s of real time whatever the test clock does, and
    // looks at the stop flag between polls.
    for (int i = 0; i < 500 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  // TCP may hand over a frame in parts, so this reads on until n bytes are there; a closed
  // connection, an error or a time-out gives false.
  bool readExactly(int fd, std::uint8_t* b, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (!readable(fd)) return false;
      const ssize_t r = ::recv(fd, b + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void run(const std::vector<Bytes>& replies) {
    if (!readable(listen_)) return;
    const int fd = ::accept(listen_, nullptr, nullptr);
    accepted_ = true;
    for (const Bytes& reply : replies) {
      std::uint8_t head[4];
      if (!readExactly(fd, head, 4)) break;
      // The announced length plus one for the check byte: 0A 00 means 11 more bytes.
      std::vector<std::uint8_t> body(static_cast<std::size_t>(head[2] | head[3] << 8) + 1);
      if (!readExactly(fd, body.data(), body.size())) break;
      // Counted before the reply goes out, so a client that has the reply finds its frame already
      // counted.
      ++frames_;
      if (reply.empty()) {
        // Announces 0x20 = 32 bytes after the header but sends one. The connection then stays
        // open, so the client has to run into its receive time-out and doesn't see a close.
        const std::uint8_t partial[] = {0x55, 0xAA, 0x20, 0x00, 0xF2};
        ::send(fd, partial, sizeof partial, MSG_NOSIGNAL);
        while (!stop_) std::this_thread::sleep_for(5ms);
        break;
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // Once the script is done, reads on until the client closes; closing with unread bytes could
    // reset the connection and lose the last reply.
    while (!stop_ && readable(fd)) {
      std::uint8_t sink[256];
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

struct Recorder : btreaderDelegate {
  std::vector<std::string> names;
  std::vector<Bytes> images;
  std::vector<int> states;
  bool offMain = false;
  void idName(const std::string& t) override { names.push_back(t); offMain |= !platform::isMainThread(); }
  void idImage(const Bytes& b) override { images.push_back(b); offMain |= !platform::isMainThread(); }
  void id_readState(std::int32_t s) override { states.push_back(s); offMain |= !platform::isMainThread(); }
};

class OwnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RunLoop::main().cancelAll();
    reader.setDelegate(&rec);
  }
  void TearDown() override {
    platform::RunLoop::main().runFor(100ms);
    platform::RunLoop::main().cancelAll();
    // The recorder is declared after the reader and so destroyed before it; the reader must not
    // keep the pointer.
    reader.setDelegate(nullptr);
  }
  int run(int port, int retry) {
    int rc = 1;
    // Two hours on the fast clock are 6 minutes of real time, room for several 30 s time-outs in
    // one run.
    runOnWorker([&] { rc = reader.readidPortRetry("127.0.0.1", port, retry); }, std::chrono::hours(2));
    platform::RunLoop::main().runFor(50ms);  // the results reach the delegate on the main thread
    return rc;
  }
  static sim::sr::ReaderConfig config() {
    platform::settings().reset();
    return sim::sr::ReaderConfig::fromSettings();
  }
  // Looks for command 0x91, the request that closes the card, among the frames the reader
  // received.
  bool closedCard() {
    for (const auto& r : transport.engine().received())
      if (r.size() > 4 && r[4] == 0x91) return true;
    return false;
  }

  platform::FastClock clock{20};
  platform::ScopedClock scoped{clock};
  SimTransport transport{config()};
  btreader reader{transport};
  Recorder rec;
  const Bytes a4 = frame(0xA4, 0, counting(8));
  const Bytes a5 = frame(0xA5, 0, counting(8));
};

TEST_F(OwnLoopTest, DeliversTheCardOfTheF2Frame) {
  FrameServer server({a4, a5, f2(1024, 1024)});
  EXPECT_EQ(run(server.port(), 5), 0);
  ASSERT_EQ(rec.names.size(), 1u);
  EXPECT_EQ(rec.names[0], std::string(128, 'Z'));
  ASSERT_EQ(rec.images.size(), 1u);
  EXPECT_EQ(rec.images[0], kPortrait);
  EXPECT_EQ(rec.states, std::vector<int>{0});
  EXPECT_FALSE(rec.offMain);
  EXPECT_TRUE(closedCard());
  EXPECT_EQ(reader.srvSocket(), -1);
}

TEST_F(OwnLoopTest, RepetitionAnswersFurtherA4Frames) {
  // With a retry count of 1 the second A4 is answered and F2 comes as the fourth reply; with 0 the
  // same start ends in -8, as the failure table shows.
  FrameServer server({a4, a5, a4, f2(1024, 1024)});
  EXPECT_EQ(run(server.port(), 1), 0);
  EXPECT_EQ(server.frames(), 4);
}

TEST_F(OwnLoopTest, Failures) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    int retry;
    int rc;
  };
  // A first reply of 0xFF gives -7, trouble after A4 and A5 gives -8, and four replies with a
  // non-zero status give -5.
  const std::vector<Case> cases = {
      {"first reply 0xFF", {frame(0xFF, 0, {})}, 5, -7},
      {"repetition without F2", {a4, a5, a4}, 0, -8},
      {"F2 shorter than its portrait", {a4, a5, f2(1024, 100)}, 5, -8},
      {"server falls silent mid-frame", {a4, a5, Bytes{}}, 5, -8},
      {"0xFF after the passes", {a4, a5, frame(0xFF, 0, {})}, 5, -8},
      {"non-zero status every pass", {frame(0xA4, 1, {}), frame(0xA4, 1, {}), frame(0xA4, 1, {}), frame(0xA4, 1, {})}, 5, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so the delegate pointer held by the reader stays valid from case to case.
    rec = Recorder{};
    FrameServer server(c.replies);
    EXPECT_EQ(run(server.port(), c.retry), c.rc);
    EXPECT_EQ(rec.states, std::vector<int>{c.rc});
    EXPECT_TRUE(rec.names.empty());
    EXPECT_EQ(reader.srvSocket(), -1);
  }
}

TEST_F(OwnLoopTest, ReaderThatCannotOpenTheCardNeverReachesTheServer) {
  transport.engine().setFault(Fault::Silence);
  FrameServer server({a4});
  EXPECT_EQ(run(server.port(), 5), -2);
  EXPECT_FALSE(server.accepted());
  EXPECT_EQ(rec.states, std::vector<int>{-2});
}

TEST_F(OwnLoopTest, FailedConnectEndsTheRunSilently) {
  int port;
  {
    // This server exists only to obtain a port; once it is gone nobody listens there and the
    // connect is refused.
    FrameServer gone({});
    port = gone.port();
  }
  EXPECT_EQ(run(port, 5), -7);
  EXPECT_TRUE(rec.states.empty()) << "the delegate hears nothing";
  EXPECT_FALSE(closedCard()) << "the card stays open";
}

}  // namespace
}  // namespace sr
