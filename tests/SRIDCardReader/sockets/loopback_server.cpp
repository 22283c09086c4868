#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/clock.h"

namespace sr::test {

namespace {

constexpr int kMaxWaitMs = 10000;  // no step of the peer waits longer

int listenLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

LoopbackServer::LoopbackServer(std::size_t requestBytes, std::vector<PeerStep> script) {
  listenFd_ = listenLoopback(4, &port_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The peer counts as busy for a virtual clock until it has played its
  // script (except while it waits for the client), so virtual time moves on
  // only once the peer has said all it will.
  platform::activity::add(1);
  thread_ = std::thread([this, requestBytes, script = std::move(script)]() mutable {
    platform::activity::TrackThread tracked;
    platform::activity::take(1);
    run(requestBytes, std::move(script));
  });
}

LoopbackServer::~LoopbackServer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

Bytes LoopbackServer::request() const {
  std::lock_guard<std::mutex> lk(mu_);
  return request_;
}

bool LoopbackServer::waitReadable(int fd, int ms) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  {
    // Idle while it waits for the client; busy again as soon as the client's
    // bytes are there, before the kernel has even woken this thread.
    platform::activity::WatchInput watch(p, 2);
    platform::activity::park();
    ::poll(p, 2, ms);
    platform::activity::unpark();
  }
  if (fd < 0) return false;
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && p[1].revents == 0;
}

void LoopbackServer::run(std::size_t requestBytes, std::vector<PeerStep> script) {
  if (listenFd_ < 0 || !waitReadable(listenFd_, kMaxWaitMs)) return;
  const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  accepted_ = true;
  Bytes got;
  while (got.size() < requestBytes && waitReadable(conn, kMaxWaitMs)) {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(conn, buf, std::min(sizeof buf, requestBytes - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    request_ = got;
  }
  bool open = true;
  for (const auto& step : script) {
    if (step.kind == PeerStep::Send) {
      std::size_t off = 0;
      while (off < step.bytes.size()) {
        const ssize_t n =
            ::send(conn, step.bytes.data() + off, step.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    } else if (step.kind == PeerStep::PauseMs) {
      struct pollfd p = {stopFd_, POLLIN, 0};
      ::poll(&p, 1, step.ms);
    } else {
      ::close(conn);
      open = false;
      break;
    }
  }
  platform::activity::park();
  if (open) {
    // Stay connected (and silent) until the test ends or the client leaves.
    for (;;) {
      struct pollfd p[2] = {{conn, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, kMaxWaitMs) <= 0 || p[1].revents) break;
      std::uint8_t buf[256];
      if (::recv(conn, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(conn);
  }
}

UnansweringListener::UnansweringListener() {
  listenFd_ = listenLoopback(0, &port_);
  if (listenFd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  // Connect without accepting until a connect stays pending: from then on the
  // accept queue is full and new connection requests are dropped.
  for (int i = 0; i < 16 && !ready_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    struct pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) ready_ = true;
  }
}

UnansweringListener::~UnansweringListener() {
  for (int fd : fillers_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

int openDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace sr::test
