/*
 * Keeps at most one TCP descriptor and runs one request/reply exchange on it at a time. A mutex
 * guards the descriptor and the two flags but is released during the blocking connect and
 * exchange, so other threads can still query or disconnect. While busy_ is set, disConnect leaves
 * the close to the exchanging thread.
 */
#include "SRIDCardReader/sockets/server_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "SRIDCardReader/sockets/socket_connect.h"
#include "SRIDCardReader/sockets/socket_settings.h"
#include "platform/log.h"

namespace sr {

ServerSocket::ServerSocket(const ReplyShape& shape, bool logDescriptorOnClose)
    : shape_(shape), logDescriptorOnClose_(logDescriptorOnClose) {}

ServerSocket::~ServerSocket() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

int ServerSocket::srvSocket() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_;
}

bool ServerSocket::connectToServer(std::int64_t timeout, const std::string& host,
                                   const std::string& port) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (busy_) return false;  // an exchange on another thread still uses the connection
    closeLocked();
  }
  const int fd = connectToServerDescriptor(timeout, host, port);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) ::close(fd_);  // another caller connected meanwhile; keep the newest
  fd_ = fd;
  closeRequested_ = false;
  return true;
}

int ServerSocket::send_to_samSendlenResponseResponse_len(const std::uint8_t* request,
                                                         std::uint16_t sendlen,
                                                         std::span<std::uint8_t> response,
                                                         std::uint16_t* response_len) {
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A second caller during an exchange is refused at once, not queued, and *response_len stays
    // untouched.
    if (fd_ < 0 || busy_) return -1;
    fd = fd_;
    busy_ = true;
  }
  int rc = -1;
  // An exception becomes -1 so that busy_ is still cleared below; left set, it would refuse later
  // exchanges and reconnects.
  try {
    rc = exchangeFrame(fd, request, sendlen, response, response_len, shape_,
                       socketReceiveTimeout(), dumpRequests_.load());
  } catch (const std::exception& e) {
    platform::logError(std::string("socket exchange: ") + e.what());
    rc = -1;
  }
  std::lock_guard<std::mutex> lk(mu_);
  busy_ = false;
  // A whole reply can still lose to disConnect: rc 0 with closeRequested_ set returns -1 and
  // leaves fd_ at -1, though the reply was read.
  if (rc != 0 || closeRequested_) {
    closeRequested_ = false;
    if (rc == 0) rc = -1;  // the connection was closed under the exchange
    closeLocked();
  }
  return rc;
}

void ServerSocket::disConnect() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return;
  if (busy_) {
    // Wake the exchange's wait; the exchange closes the descriptor itself so
    // that its number is never reused under it.
    closeRequested_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  closeLocked();
}

// Call with mu_ held: this does not lock, and the mutex is not recursive. With no descriptor it
// does nothing.
void ServerSocket::closeLocked() {
  if (fd_ < 0) return;
  platform::logDebug("close socket start");
  if (logDescriptorOnClose_) platform::logDebug(std::to_string(fd_));
  ::close(fd_);
  platform::logDebug("close socket end");
  fd_ = -1;
}

}  // namespace sr
