/*
 * Keeps one TCP connection to the decoding server and moves one request at a time over it.
 * doSendDataTag stores the request in request_ and queues a write and a read; the socket's
 * callbacks then pass the reply to the delegate or, when a live connection drops, reconnect and
 * perhaps resend. A request stays resendable until reply data arrives, and everConnected_
 * separates a dropped link from a failed attempt. Calls and callbacks belong on one thread's run
 * loop.
 */
#include "SYDIDCardReader/my_socket.h"

#include "SYDIDCardReader/convertion.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kReplyGapDeclared{MySocket::kReplyGapSetting, MySocket::kReplyGapDefault,
                                                     {0.1, 20}};
}  // namespace

MySocket& MySocket::sharedInstance() {
  static MySocket* instance = new MySocket();  // lives for the whole process
  return *instance;
}

void MySocket::cancelPacedAttempt() {
  if (pacedTimer_ && pacedLoop_) pacedLoop_->cancelTimer(pacedTimer_);
  pacedTimer_ = 0;
}

void MySocket::stopKeepConnectTimer() {
  if (connectTimer_) connectTimer_->invalidate();
  connectTimer_.reset();
}

void MySocket::doConnectToHost() {
  cancelPacedAttempt();
  if (socket_) socket_->setDelegate(nullptr);  // the old socket reports nothing more
  socket_ = platform::TcpClientSocket::create(this, platform::RunLoop::current());
  socket_->setMaxReadBuffer(kMaxReply);
  // Cleared for each new socket, so socketDidDisconnect can tell a failed attempt, which is paced,
  // from a dropped live link, which is retried at once.
  everConnected_ = false;
  attemptStarted_ = platform::clock().now();
  ++connectAttempts_;
  std::string error;
  if (!socket_->connectToHost(socketHost_, socketPort_, kConnectTimeout, &error))
    platform::logWarn("MySocket: connect to \"" + socketHost_ + "\":" + std::to_string(socketPort_) +
                      " not started: " + error);
}

void MySocket::doDisconnectSocket() {
  cancelPacedAttempt();
  // The mark must be set before disconnect(): socketDidDisconnect reads it and then does not
  // reconnect.
  if (socket_) socket_->setUserData(1);
  stopKeepConnectTimer();
  if (socket_) socket_->disconnect();
}

// Read for each request written, so a changed setting takes effect with the next one.
platform::Duration MySocket::replyGap() {
  auto& s = platform::settings();
  if (!s.contains(kReplyGapSetting)) s.registerDefault(kReplyGapSetting, kReplyGapDefault);
  return platform::secondsF(s.getDouble(kReplyGapSetting, kReplyGapDefault));
}

void MySocket::doSendDataTag(std::span<const std::uint8_t> data, long tag) {
  request_.reset();
  ++requestsSent_;
  if (!socket_ || socket_->isDisconnected()) {
    platform::logWarn("MySocket: not connected to the decoding server; a request of " +
                      std::to_string(data.size()) + " bytes was dropped");
    return;
  }
  if (platform::logEnabled(platform::LogLevel::Debug))
    platform::logCardData("MySocket send: " + NSDataConvertion::hexStr(data));
  // A copy, since the bytes may have to be written again after the caller's span is gone.
  Request request{std::vector<std::uint8_t>(data.begin(), data.end()), tag, false};
  // Late bytes of an earlier reply never lead this one. A close by the
  // server seen here would take the request with it: the link reconnects at
  // once and the request goes out on the new connection.
  if (socket_->isConnected() && socket_->discardUnreadBytes()) {
    platform::logInfo("MySocket: the server closed the connection; the request goes out on a new one");
    request.resent = true;
    ++resends_;
    socket_->disconnect();  // reconnects within the report
    // socket_ is a new object by now, so it is tested again; one that is still connecting passes,
    // and the write waits for it.
    if (!socket_ || socket_->isDisconnected()) return;
  }
  // Stored only after the disconnect above, because socketDidDisconnect empties request_.
  request_ = std::move(request);
  writeRequest();
}

void MySocket::writeRequest() {
  socket_->writeData(request_->bytes, kWriteTimeout, request_->tag);
  socket_->readData(kReadTimeout, request_->tag, dc::serverReplyWholeLength, replyGap());
}

void MySocket::doSendStrTag(const std::string& text, long tag) {
  doSendDataTag(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), tag);
}

void MySocket::keepConnectToHost() { ++keepConnectTicks_; }

void MySocket::socketDidConnectToHost(platform::TcpClientSocket&, const std::string& host,
                                      std::uint16_t port) {
  platform::logInfo("MySocket: connected to " + host + ":" + std::to_string(port));
  state_ = 0;
  everConnected_ = true;
  stopKeepConnectTimer();
  connectTimer_ = platform::Timer::scheduled(kKeepConnectInterval, true, [this] { keepConnectToHost(); },
                                             platform::RunLoop::current());
  connectTimer_->fire();
}

void MySocket::socketDidDisconnect(platform::TcpClientSocket& sock,
                                   const std::optional<platform::SocketError>& error) {
  state_ = 1;
  // A deliberate disconnect or a report from a replaced socket ends here, without a reconnect.
  if (sock.userData() != 0 || &sock != socket_.get()) {
    request_.reset();
    return;
  }
  if (everConnected_) {
    // The server closed under a request that has no byte of its reply yet.
    const bool closedUnder = request_ && error &&
                             (error->code == platform::SocketError::ClosedByPeer ||
                              error->code == platform::SocketError::IoFailed);
    // Moving from an optional leaves it engaged, so the reset below is needed. doConnectToHost
    // then replaces socket_, and sock should not be used after it.
    std::optional<Request> request = std::move(request_);
    request_.reset();
    doConnectToHost();
    if (!closedUnder) return;
    if (!request->resent) {
      platform::logInfo("MySocket: the server closed the connection under a request; it goes out on a new one");
      request_ = std::move(request);
      request_->resent = true;
      ++resends_;
      if (socket_ && !socket_->isDisconnected()) writeRequest();
      return;
    }
    platform::logInfo("MySocket: the server closed the connection under a request twice; the exchange failed");
    // The new connection is already under way, so the delegate may send its next request from this
    // call.
    if (socketDelegate_) socketDelegate_->socketDidRecv({});
    return;
  }
  request_.reset();
  // A failed attempt: the next one starts 3 s after this one began.
  const platform::Duration wait = attemptStarted_ + kReconnectPacing - platform::clock().now();
  // An attempt refused after 0.2 s waits another 2.8 s; one that used up the 3 s connect timeout
  // is followed by the next at once.
  if (wait <= platform::Duration::zero()) {
    doConnectToHost();
    return;
  }
  (void)error;
  pacedLoop_ = platform::RunLoop::current().shared_from_this();
  pacedTimer_ = pacedLoop_->addTimer(wait, [this] {
    // Cleared first: this timer has already fired, and doConnectToHost would otherwise cancel it
    // by its old id.
    pacedTimer_ = 0;
    doConnectToHost();
  });
}

void MySocket::socketDidReadData(platform::TcpClientSocket&, const std::vector<std::uint8_t>& data,
                                 long) {
  // From here on a close no longer resends the request. Clearing comes before the delegate call,
  // as the delegate may send a new request from it and that one must stay.
  request_.reset();
  if (platform::logEnabled(platform::LogLevel::Debug))
    platform::logCardData("MySocket recv: " + NSDataConvertion::hexStr(data));
  if (socketDelegate_) socketDelegate_->socketDidRecv(data);
}

void MySocket::resetForTesting() {
  cancelPacedAttempt();
  stopKeepConnectTimer();
  if (socket_) {
    // Detached before disconnect(), so no report comes back to start a reconnect.
    socket_->setDelegate(nullptr);
    socket_->disconnect();
  }
  socket_.reset();
  socketHost_.clear();
  socketPort_ = 0;
  socketDelegate_ = nullptr;
  state_ = 1;
  everConnected_ = false;
  connectAttempts_ = 0;
  keepConnectTicks_ = 0;
  requestsSent_ = 0;
  resends_ = 0;
  request_.reset();
}
