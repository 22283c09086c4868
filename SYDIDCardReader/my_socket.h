// MySocket: the process-wide TCP link to the DC decoding server. It connects
// when asked, reconnects by itself when the connection drops, and carries one
// server request and its reply at a time (SocketDelegate receives replies).
//
// Reading a reply: the read waits, within its 20 s, until the reply is whole
// by the bytes the app reads (dc::serverReplyWholeLength); a reply not yet
// whole is handed over as it is once no byte has come for the reply gap (a
// setting); when the peer closes or the 20 s pass first, what arrived is
// delivered and the connection ends. Bytes unread when the next request goes
// out are dropped.
//
// A request whose connection the server has closed (seen before it is
// written, or after, with nothing of its reply) goes out once more on the
// new connection; closed under again, its exchange fails at once: an empty
// read is reported.
//
// Reconnecting: a dropped live connection is tried again at once; a failed
// attempt is followed by the next no sooner than 3 s after it began (a
// refused connection would otherwise spin). doConnectToHost and
// doDisconnectSocket cancel a pending paced attempt.
//
// Main thread only (its socket and timers live on the calling thread's loop).
//
// Settings (platform::settings()):
//   "dc.server.replyGapSeconds"  2  a reply not yet whole is handed over this
//        long after its last byte (0.1 to 20)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/tcp_client_socket.h"
#include "records/security_module_response.h"

// The XOR check byte of the DC stack is the records' one.
using records::xorCheckByte;

class SocketDelegate {
 public:
  virtual ~SocketDelegate() = default;
  // The bytes of one read from the server.
  virtual void socketDidRecv(const std::vector<std::uint8_t>& data) = 0;
};

class MySocket : private platform::TcpClientSocketDelegate {
 public:
  static constexpr platform::Duration kConnectTimeout = std::chrono::seconds(3);
  static constexpr platform::Duration kWriteTimeout = std::chrono::seconds(1);
  static constexpr platform::Duration kReadTimeout = std::chrono::seconds(20);
  static constexpr platform::Duration kKeepConnectInterval = std::chrono::seconds(20);
  // The least time from the start of a failed attempt to the next one.
  static constexpr platform::Duration kReconnectPacing = std::chrono::seconds(3);
  // A reply not yet whole is handed over this long after its last byte.
  static constexpr const char* kReplyGapSetting = "dc.server.replyGapSeconds";
  static constexpr double kReplyGapDefault = 2.0;
  // The read buffer holds one whole reply at most: 24 + 0x7FFF bytes.
  static constexpr std::size_t kMaxReply = 24 + 0x7FFF;

  static MySocket& sharedInstance();

  void setSocketHost(const std::string& host) { socketHost_ = host; }
  void setSocketPort(std::uint16_t port) { socketPort_ = port; }
  const std::string& socketHost() const { return socketHost_; }
  std::uint16_t socketPort() const { return socketPort_; }

  void doConnectToHost();
  void doDisconnectSocket();
  // Writes the request (1 s) and reads its reply (20 s). While connecting the
  // request waits for the connection; on a closed socket it is dropped (logged).
  void doSendDataTag(std::span<const std::uint8_t> data, long tag);
  void doSendStrTag(const std::string& text, long tag);
  // The keep-connect timer's tick: sends nothing.
  void keepConnectToHost();

  const std::shared_ptr<platform::TcpClientSocket>& socket() const { return socket_; }
  const std::shared_ptr<platform::Timer>& connectTimer() const { return connectTimer_; }
  SocketDelegate* socketDelegate() const { return socketDelegate_; }
  // Not owned; the delegate clears itself before it goes.
  void setSocketDelegate(SocketDelegate* d) { socketDelegate_ = d; }
  // 1 not connected, 0 connected.
  unsigned state() const { return state_; }
  void setState(unsigned s) { state_ = s; }

  // Observation for tests: connect attempts started so far, ticks of the
  // keep-connect timer, and whether a paced attempt waits.
  int connectAttempts() const { return connectAttempts_; }
  // Requests handed to doSendDataTag, and how many of them went out once
  // more on a new connection (each at most once, so never more than sent).
  int requestsSent() const { return requestsSent_; }
  int resends() const { return resends_; }
  int keepConnectTicks() const { return keepConnectTicks_; }
  bool reconnectPending() const { return pacedTimer_ != 0; }
  // Tests: back to the state of first use (no report, nothing reconnects).
  void resetForTesting();

 private:
  MySocket() = default;
  void socketDidConnectToHost(platform::TcpClientSocket& sock, const std::string& host,
                              std::uint16_t port) override;
  void socketDidDisconnect(platform::TcpClientSocket& sock,
                           const std::optional<platform::SocketError>& error) override;
  void socketDidReadData(platform::TcpClientSocket& sock, const std::vector<std::uint8_t>& data,
                         long tag) override;
  void cancelPacedAttempt();
  void stopKeepConnectTimer();
  void writeRequest();
  static platform::Duration replyGap();

  std::shared_ptr<platform::TcpClientSocket> socket_;
  std::string socketHost_;
  std::uint16_t socketPort_ = 0;
  std::shared_ptr<platform::Timer> connectTimer_;
  SocketDelegate* socketDelegate_ = nullptr;
  unsigned state_ = 1;
  platform::TimePoint attemptStarted_{};
  bool everConnected_ = false;  // the current socket reached the server
  platform::TimerId pacedTimer_ = 0;
  std::shared_ptr<platform::RunLoop> pacedLoop_;
  int connectAttempts_ = 0;
  int keepConnectTicks_ = 0;
  int requestsSent_ = 0;
  int resends_ = 0;
  // The request whose reply has not begun to arrive.
  struct Request {
    std::vector<std::uint8_t> bytes;
    long tag = 0;
    bool resent = false;
  };
  std::optional<Request> request_;
};
