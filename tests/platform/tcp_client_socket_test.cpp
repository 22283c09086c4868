// The run-loop TCP client socket on the driven clock: lookups off the loop,
// reads of whatever arrived or of whole units, time-outs that end the
// connection, the disconnect report during the call, and no descriptor left
// open on any path.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/tcp_client_socket.h"

namespace {

using namespace std::chrono_literals;
using platform::SocketError;
using platform::TcpClientSocket;
using Bytes = std::vector<std::uint8_t>;

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it
// exceeds the real number by a constant. Only the difference between two calls means something. If
// the folder cannot be opened the result is 0.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A loopback peer on the main loop: accepts one connection, records what it
// reads, and sends or closes when told.
class Peer {
 public:
  Peer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    // The port was left at zero in the bind, so the system picks a free one. Reading the address
    // back is how the tests learn which port to connect to.
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // This callback and the one nested in it run only while a test drives the main loop, so a
    // connection is not accepted until then. Both capture this, so the sources must be removed
    // before the Peer goes away.
    src_ = platform::RunLoop::main().addFdSource(lfd_, true, false, [this](int, bool, bool) {
      const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      // Connect one client per Peer: another accept would overwrite cfd_ and csrc_, and
      // closeClient releases only the pair stored here.
      cfd_ = c;
      csrc_ = platform::RunLoop::main().addFdSource(c, true, false, [this](int fd, bool, bool) {
        std::uint8_t b[4096];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n > 0) got.insert(got.end(), b, b + n);
      });
    });
  }
  ~Peer() {
    closeClient();
    // The source goes before the descriptor is closed, so the loop never watches a number that is
    // closed or already reused for another file.
    platform::RunLoop::main().removeFdSource(src_);
    ::close(lfd_);
  }
  std::uint16_t port() const { return port_; }
  bool accepted() const { return cfd_ >= 0; }
  // Call this only once accepted() is true, since cfd_ is -1 before that. The descriptor does not
  // block, so the check insists that one call took every byte. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would end the test process.
  void send(const Bytes& b) { ASSERT_EQ(::send(cfd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  void closeClient() {
    if (cfd_ < 0) return;
    platform::RunLoop::main().removeFdSource(csrc_);
    ::close(cfd_);
    // The reset makes a second call harmless, which the destructor relies on after a test has
    // closed the client itself. It also makes accepted() false again.
    cfd_ = -1;
  }
  Bytes got;

 private:
  int lfd_ = -1, cfd_ = -1;
  platform::SourceId src_ = 0, csrc_ = 0;
  std::uint16_t port_ = 0;
};

// Each callback becomes one line of text, so a test can check order as well as content: log.back()
// is the latest event. A read keeps its bytes in reads and logs just their count and tag.
struct Events : platform::TcpClientSocketDelegate {
  std::vector<std::string> log;
  std::vector<Bytes> reads;
  void socketDidConnectToHost(TcpClientSocket&, const std::string& host, std::uint16_t) override {
    log.push_back("connected " + host);
  }
  void socketDidDisconnect(TcpClientSocket&, const std::optional<SocketError>& e) override {
    log.push_back(e ? "disconnected " + std::to_string(e->code) : "disconnected");
  }
  void socketDidReadData(TcpClientSocket&, const Bytes& d, long tag) override {
    reads.push_back(d);
    log.push_back("read " + std::to_string(d.size()) + " tag " + std::to_string(tag));
  }
  void socketDidWriteData(TcpClientSocket&, long tag) override { log.push_back("wrote tag " + std::to_string(tag)); }
};

class TcpClientSocketTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  // Declared after clock, so it is destroyed first and never refers to a dead clock.
  platform::ScopedClock scoped{clock};
  Events ev;
  // The main loop is shared by all tests in the process, so work left by one is cancelled both
  // before and after each test.
  void SetUp() override { platform::RunLoop::main().cancelAll(); }
  void TearDown() override { platform::RunLoop::main().cancelAll(); }
  bool runUntil(const std::function<bool()>& done, platform::Duration max = 30s) {
    return platform::RunLoop::main().runUntil(platform::deadlineAfter(max), done);
  }
  bool has(const std::string& e) const { return std::find(ev.log.begin(), ev.log.end(), e) != ev.log.end(); }
};

TEST_F(TcpClientSocketTest, ConnectsByNameWritesAndReadsWhateverArrived) {
  Peer peer;
  auto sock = TcpClientSocket::create(&ev);
  ASSERT_TRUE(sock->connectToHost("localhost", peer.port(), 3s));
  EXPECT_TRUE(ev.log.empty());  // nothing is reported inside the call
  EXPECT_FALSE(sock->connectToHost("localhost", peer.port(), 3s));  // one connection per socket
  ASSERT_TRUE(runUntil([&] { return sock->isConnected(); }, 5s));
  EXPECT_EQ(ev.log.front(), "connected localhost");
  sock->writeData(Bytes{1, 2, 3}, 1s, 7);
  sock->readData(20s, 8);
  // Three bytes in peer.got also prove that the accept has run, which the send below needs.
  ASSERT_TRUE(runUntil([&] { return peer.got.size() == 3; }, 1s));
  EXPECT_TRUE(has("wrote tag 7"));
  peer.send({9, 9});
  ASSERT_TRUE(runUntil([&] { return !ev.reads.empty(); }, 1s));
  EXPECT_EQ(ev.reads[0], (Bytes{9, 9}));
  EXPECT_TRUE(has("read 2 tag 8"));
  sock->disconnect();
  EXPECT_EQ(ev.log.back(), "disconnected");  // during the call
  EXPECT_FALSE(sock->writeData(Bytes{1}, 1s, 0));
}

TEST_F(TcpClientSocketTest, AWholeReadWaitsForItsUnitAndLeavesTheRest) {
  Peer peer;
  auto sock = TcpClientSocket::create(&ev);
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", peer.port(), 3s));
  ASSERT_TRUE(runUntil([&] { return peer.accepted() && sock->isConnected(); }, 5s));
  // The first byte gives the length of the whole unit, itself included; 0 means the length is not
  // known yet. {4, 1} therefore asks for 4 bytes and has to wait for two more.
  auto firstByteCounts = [](std::span<const std::uint8_t> b) -> std::size_t { return b.empty() ? 0 : b[0]; };
  sock->readData(20s, 1, firstByteCounts);
  peer.send({4, 1});
  platform::RunLoop::main().runFor(2s);
  EXPECT_TRUE(ev.reads.empty());
  peer.send({2, 3, 5, 6});  // completes the unit of 4; two bytes stay
  ASSERT_TRUE(runUntil([&] { return !ev.reads.empty(); }, 1s));
  EXPECT_EQ(ev.reads[0], (Bytes{4, 1, 2, 3}));
  // Drops the 5 and 6 left over. Otherwise 5 would be taken as the next length, and 5, 6, 2, 8 is
  // one byte short of it.
  sock->discardUnreadBytes();
  sock->readData(20s, 2, firstByteCounts);
  peer.send({2, 8});
  ASSERT_TRUE(runUntil([&] { return ev.reads.size() == 2; }, 1s));
  EXPECT_EQ(ev.reads[1], (Bytes{2, 8}));
}

TEST_F(TcpClientSocketTest, AReadTimeOutDeliversWhatArrivedAndEnds) {
  Peer peer;
  auto sock = TcpClientSocket::create(&ev);
  sock->connectToHost("127.0.0.1", peer.port(), 3s);
  ASSERT_TRUE(runUntil([&] { return peer.accepted() && sock->isConnected(); }, 5s));
  const auto start = clock.now();
  // The unit is always 100 bytes and three arrive, so only the time-out can end this read.
  sock->readData(20s, 3, [](std::span<const std::uint8_t>) -> std::size_t { return 100; });
  peer.send({1, 2, 3});
  ASSERT_TRUE(runUntil([&] { return sock->isDisconnected(); }, 30s));
  // Exact equality is possible because the time comes from the ManualClock, not from the machine.
  EXPECT_EQ(clock.now() - start, 20s);
  EXPECT_EQ(ev.reads.at(0), (Bytes{1, 2, 3}));
  EXPECT_EQ(ev.log.back(), "disconnected " + std::to_string(SocketError::ReadTimeout));
}

TEST_F(TcpClientSocketTest, APeerCloseDeliversWhatArrivedAndEnds) {
  Peer peer;
  auto sock = TcpClientSocket::create(&ev);
  sock->connectToHost("127.0.0.1", peer.port(), 3s);
  ASSERT_TRUE(runUntil([&] { return peer.accepted() && sock->isConnected(); }, 5s));
  sock->readData(20s, 3, [](std::span<const std::uint8_t>) -> std::size_t { return 100; });
  peer.send({1, 2});
  peer.closeClient();
  // The limit of 1s is far below the 20s of the read, so the end must come from the close and not
  // from a time-out.
  ASSERT_TRUE(runUntil([&] { return sock->isDisconnected(); }, 1s));
  EXPECT_EQ(ev.reads.at(0), (Bytes{1, 2}));
  EXPECT_EQ(ev.log.back(), "disconnected " + std::to_string(SocketError::ClosedByPeer));
}

TEST_F(TcpClientSocketTest, AUnitLargerThanTheBufferEndsTheConnection) {
  Peer peer;
  auto sock = TcpClientSocket::create(&ev);
  sock->setMaxReadBuffer(64);
  sock->connectToHost("127.0.0.1", peer.port(), 3s);
  ASSERT_TRUE(runUntil([&] { return peer.accepted() && sock->isConnected(); }, 5s));
  // Ten bytes would fit in the buffer of 64. It is the announced 1000 that can never fit, so the
  // connection ends without waiting for more data.
  sock->readData(20s, 3, [](std::span<const std::uint8_t> b) -> std::size_t { return b.empty() ? 0 : 1000; });
  peer.send(Bytes(10, 1));
  ASSERT_TRUE(runUntil([&] { return sock->isDisconnected(); }, 1s));
  EXPECT_EQ(ev.log.back(), "disconnected " + std::to_string(SocketError::ReadBufferFull));
}

TEST_F(TcpClientSocketTest, FailuresCloseEveryDescriptor) {
  const int before = openDescriptors();
  for (int i = 0; i < 3; ++i) {
    // Refused: nothing listens on the port of a closed peer.
    std::uint16_t port;
    {
      Peer gone;
      // The port was really bound a moment ago, and leaving this block closes its listener.
      port = gone.port();
    }
    auto sock = TcpClientSocket::create(&ev);
    sock->connectToHost("127.0.0.1", port, 3s);
    ASSERT_TRUE(runUntil([&] { return sock->isDisconnected(); }, 5s));
    EXPECT_EQ(ev.log.back(), "disconnected " + std::to_string(SocketError::ConnectFailed));
    // A name that does not resolve.
    auto named = TcpClientSocket::create(&ev);
    // The .invalid top-level domain is reserved and never resolves.
    named->connectToHost("no-such-host.invalid", 1, 3s);
    ASSERT_TRUE(runUntil([&] { return named->isDisconnected(); }, 10s));
    // A socket dropped while connecting.
    Peer peer;
    auto dropped = TcpClientSocket::create(&ev);
    dropped->connectToHost("127.0.0.1", peer.port(), 3s);
    dropped.reset();
    // Gives the loop a chance to run whatever the dropped socket left pending before descriptors
    // are counted.
    platform::RunLoop::main().runFor(100ms);
  }
  // The sockets and peers of each round are out of scope by now, so one leak per round would show
  // as a difference of three.
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(TcpClientSocket::create(&ev)->connectToHost("", 1, 3s));
}

}  // namespace
