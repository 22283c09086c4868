/*
 * Turns a host and port into a connected, blocking TCP descriptor. The addresses found are tried
 * in turn, each on a fresh socket. A positive time-out uses a non-blocking connect waited on with
 * poll, while 0 uses the plain blocking connect. Ownership of a socket reaches the caller only
 * when its connect succeeded.
 */
#include "SRIDCardReader/sockets/socket_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "SRIDCardReader/sockets/socket_settings.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace sr {

namespace {

// Takes the error by value because close may overwrite errno; it is put back afterwards for the
// caller.
int failClosing(int fd, int err) {
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int connectWithTimeout(int fd, const struct sockaddr* addr, socklen_t addrLen,
                       std::int64_t timeoutSeconds) {
  // A negative time-out has already run out; a huge one is bounded as the
  // receive time-out is, so it never overflows the clock's duration.
  if (timeoutSeconds < 0) return failClosing(fd, ETIMEDOUT);
  timeoutSeconds = std::min<std::int64_t>(timeoutSeconds, static_cast<std::int64_t>(kReceiveTimeoutMaxSeconds));
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return failClosing(fd, errno);

  int pending = 0;
  if (::connect(fd, addr, addrLen) < 0) {
    if (errno != EINPROGRESS) return failClosing(fd, errno);
    // The deadline is fixed once, before the loop, so a poll interrupted by a signal resumes
    // without extending the wait.
    const platform::TimePoint deadline =
        timeoutSeconds == 0 ? platform::kForever
                            : platform::deadlineAfter(std::chrono::seconds(timeoutSeconds));
    for (;;) {
      struct pollfd p = {fd, POLLIN | POLLOUT, 0};
      const int n = platform::clock().poll(&p, 1, deadline);
      if (n > 0) break;
      if (n == 0) return failClosing(fd, ETIMEDOUT);
      if (errno != EINTR) return failClosing(fd, errno);
    }
    socklen_t len = sizeof pending;
    // Poll waking only means the attempt has ended. A refused connect leaves getsockopt returning
    // 0 with ECONNREFUSED in pending, which becomes errno below; an immediate connect skips this
    // and keeps pending at 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) return failClosing(fd, errno);
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return failClosing(fd, errno);
  if (pending != 0) return failClosing(fd, pending);
  return 0;
}

int connectToServerDescriptor(std::int64_t timeoutSeconds, const std::string& host,
                              const std::string& port) {
  platform::logInfo("connectToServer:" + host + " port:" + port);
  if (timeoutSeconds < 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  // getaddrinfo returns its own error codes, so errno need not explain a failed lookup.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) return -1;
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  for (struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return -1;  // the remaining addresses are not tried
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
      ::close(fd);
      return -1;
    }
    int rc;
    if (timeoutSeconds != 0) {
      rc = connectWithTimeout(fd, a->ai_addr, a->ai_addrlen, timeoutSeconds);
    } else {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      // Plain connect leaves the descriptor open on failure, unlike connectWithTimeout, so it is
      // closed here before the next address gets a new socket.
      if (rc < 0) ::close(fd);
    }
    if (rc == 0) return fd;
    // connectWithTimeout closed fd; try the next address.
  }
  return -1;
}

}  // namespace sr
