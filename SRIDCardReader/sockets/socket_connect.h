// Connecting an SR server socket: address lookup, TCP_NODELAY, and a connect
// bounded by a time-out on the platform clock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace sr {

// Connects fd to addr, waiting at most timeoutSeconds on the platform clock
// (0: wait as long as the system's own connect does; negative: fail at once
// with ETIMEDOUT; longer than kReceiveTimeoutMaxSeconds: that long). Returns 0, or -1 with
// errno set (ETIMEDOUT on time-out, the socket's pending error when refused).
// On -1 the descriptor has been closed, whatever the failure.
int connectWithTimeout(int fd, const struct sockaddr* addr, socklen_t addrLen,
                       std::int64_t timeoutSeconds);

// Looks host and port (decimal text) up as IPv4 stream addresses and connects
// to the first that answers. Returns the connected descriptor (TCP_NODELAY
// set, blocking mode), or -1. Every descriptor created on the way that did
// not end up connected is closed. A negative time-out fails at once
// (ETIMEDOUT) without looking anything up.
int connectToServerDescriptor(std::int64_t timeoutSeconds, const std::string& host,
                              const std::string& port);

}  // namespace sr
