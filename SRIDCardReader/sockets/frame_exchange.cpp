#include "SRIDCardReader/sockets/frame_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "SRIDCardReader/codec/data_description.h"
#include "platform/log.h"

namespace sr {

namespace {

// Waits until fd is ready for `events` or the deadline passes: 1 ready,
// 0 time-out, -1 error.
int waitReady(int fd, short events, platform::TimePoint deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    const int n = platform::clock().poll(&p, 1, deadline);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Reads exactly `want` bytes into buf. Returns `want`, or what had arrived
// when the peer closed, a read failed or the deadline passed; *why tells which.
enum class ReadEnd { Complete, Closed, Error, TimedOut };

std::size_t readFully(int fd, std::uint8_t* buf, std::size_t want, platform::TimePoint deadline,
                      ReadEnd* why, std::span<const std::uint8_t> logView) {
  std::size_t got = 0;
  while (got < want) {
    // Take what has arrived; wait on the clock only when nothing has (a
    // reply is usually there already, and a poll first would cost a call).
    const ssize_t n = ::recv(fd, buf + got, want - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (!logView.empty() && platform::logEnabled(platform::LogLevel::Debug))
        platform::logDebug("read socket:" + dataDescription(logView));
      continue;
    }
    if (n == 0) {
      *why = ReadEnd::Closed;
      return got;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *why = ReadEnd::Error;
      return got;
    }
    const int ready = waitReady(fd, POLLIN, deadline);
    if (ready == 0) {
      *why = ReadEnd::TimedOut;
      return got;
    }
    if (ready < 0) {
      *why = ReadEnd::Error;
      return got;
    }
  }
  *why = ReadEnd::Complete;
  return got;
}

}  // namespace

int exchangeFrame(int fd, const std::uint8_t* request, std::uint16_t sendlen,
                  std::span<std::uint8_t> response, std::uint16_t* responseLen,
                  const ReplyShape& shape, platform::Duration timeout, bool dumpRequest) {
  const platform::TimePoint deadline = platform::deadlineAfter(timeout);

  // 1. Write the whole request, each write continuing where the last ended.
  std::size_t written = 0;
  int err = 0;
  while (written < sendlen) {
    // MSG_NOSIGNAL: a peer that has gone away fails the write instead of
    // killing the process with SIGPIPE. The clock is waited on only when the
    // socket's buffer is full.
    const ssize_t n = ::send(fd, request + written, sendlen - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int ready = waitReady(fd, POLLOUT, deadline);
        if (ready <= 0) {
          err = ready == 0 ? ETIMEDOUT : errno;
          break;
        }
        continue;
      }
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
    if (platform::logEnabled(platform::LogLevel::Debug))
      platform::logDebug("write socket:" +
                         (dumpRequest
                              ? dataDescription(std::span<const std::uint8_t>(request, sendlen))
                              : std::string("<withheld>")) +
                         platform::stringPrintf(" datalen:%zd", n));
  }
  platform::logDebug(platform::stringPrintf("write socket end:%zu %zu,err:%d", written,
                                            sendlen - written, err));
  if (written < sendlen) return -1;

  // 2. The fixed pause before the first read.
  if (shape.pauseBeforeRead > platform::Duration::zero())
    platform::clock().sleepFor(shape.pauseBeforeRead);
  platform::logDebug("read socket4 start");  // both sockets log the same text

  // 3. The header, whole, however many reads it takes.
  if (response.size() < shape.headerSize) return -1;
  ReadEnd why;
  const std::size_t got = readFully(fd, response.data(), shape.headerSize, deadline, &why, {});
  platform::logDebug(platform::stringPrintf("read socket end:%zu", got));
  if (why != ReadEnd::Complete) return -1;

  // 4. The announced total must fit the caller's buffer and a 16-bit length.
  const std::size_t lengthField = response[shape.lengthOffset] |
                                  (static_cast<std::size_t>(response[shape.lengthOffset + 1]) << 8);
  const std::size_t total = lengthField + shape.lengthExtra;
  if (total > response.size() || total > 0xFFFF) {
    platform::logWarn(platform::stringPrintf(
        "read socket: reply of %zu bytes exceeds the %zu-byte buffer", total, response.size()));
    *responseLen = 0;
    return -1;
  }

  // 5. The body, whole.
  readFully(fd, response.data() + shape.headerSize, total - shape.headerSize, deadline, &why,
            response.first(total));
  if (why != ReadEnd::Complete) {
    platform::logWarn(platform::stringPrintf(
        "read socket error:%d",
        why == ReadEnd::Closed ? 0 : why == ReadEnd::TimedOut ? ETIMEDOUT : errno));
    *responseLen = 0;
    return -1;
  }
  *responseLen = static_cast<std::uint16_t>(total);
  return 0;
}

}  // namespace sr
