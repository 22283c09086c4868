// A TCP client socket that lives on a run loop: connect with a time-out,
// writes and reads with time-outs and an integer tag, disconnect. Every report
// (connected, disconnected, read, written) arrives on the socket's run loop;
// nothing blocks it: the address lookup of a host name runs on the global
// queue, the descriptor is non-blocking and watched as a run-loop fd source,
// and every time-out is a run-loop timer on the platform clock.
//
// One socket serves one connection: a new connection takes a new socket.
// A time-out ends the connection. disconnect() reports the disconnection
// during the call. Writes never raise SIGPIPE. The descriptor is closed on
// every path (failed connect, time-out, peer close, disconnect, destruction).
//
// Reads and writes issued while the connect is in progress wait for it; their
// time-outs start when they start. Issued on a socket that is not connected
// or connecting, they are dropped (the answer is false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/run_loop.h"

namespace platform {

struct SocketError {
  enum Code {
    ConnectTimeout = 1,
    ReadTimeout,
    WriteTimeout,
    ClosedByPeer,
    LookupFailed,
    ConnectFailed,  // refused, unreachable: errnoValue tells
    IoFailed,
    ReadBufferFull,
  };
  Code code;
  int errnoValue = 0;
  std::string message;
};

class TcpClientSocket;

class TcpClientSocketDelegate {
 public:
  virtual ~TcpClientSocketDelegate() = default;
  virtual void socketDidConnectToHost(TcpClientSocket& sock, const std::string& host,
                                      std::uint16_t port) {
    (void)sock, (void)host, (void)port;
  }
  // error is empty for a disconnect() call.
  virtual void socketDidDisconnect(TcpClientSocket& sock, const std::optional<SocketError>& error) {
    (void)sock, (void)error;
  }
  virtual void socketDidReadData(TcpClientSocket& sock, const std::vector<std::uint8_t>& data,
                                 long tag) {
    (void)sock, (void)data, (void)tag;
  }
  virtual void socketDidWriteData(TcpClientSocket& sock, long tag) { (void)sock, (void)tag; }
};

class TcpClientSocket : public std::enable_shared_from_this<TcpClientSocket> {
 public:
  // Decides when a read is whole: the number of bytes that form one unit
  // (the read waits until that many have arrived), or 0 while it cannot tell
  // yet from the bytes buffered.
  using WholeLength = std::function<std::size_t(std::span<const std::uint8_t>)>;

  enum class State { Idle, Connecting, Connected, Disconnected };

  // The delegate is not owned; clear it (setDelegate(nullptr)) before it goes.
  static std::shared_ptr<TcpClientSocket> create(TcpClientSocketDelegate* delegate,
                                                 RunLoop& loop = RunLoop::current());
  ~TcpClientSocket();

  // Starts connecting; false (and no report) when the socket is not new or the
  // host is empty. A connect not done within timeout fails (0: no time-out).
  bool connectToHost(const std::string& host, std::uint16_t port, Duration timeout,
                     std::string* error = nullptr);
  // Queues bytes for writing; the write fails the connection when not done
  // within timeout (<= 0: none). Reports socketDidWriteData when written.
  bool writeData(std::span<const std::uint8_t> data, Duration timeout, long tag);
  // Queues a read. Without wholeLength it completes with whatever bytes have
  // arrived (at least one); with it, once the buffered bytes make one unit.
  // When the peer closes or the time-out (<= 0: none) passes first, the bytes
  // that arrived are delivered (when there are any) and the connection ends.
  // With a gap (> 0), a unit not yet whole completes with what arrived once
  // no byte has come for that long; the connection stays.
  bool readData(Duration timeout, long tag, WholeLength wholeLength = nullptr,
                Duration gap = Duration::zero());
  // Drops bytes that arrived and that no read has taken, those waiting in the
  // system included. True when the peer has closed its side (seen now or before).
  bool discardUnreadBytes();
  // Closes the connection; the disconnected report arrives during this call
  // (not for a socket that never started or is already disconnected).
  void disconnect();

  State state() const { return state_; }
  bool isConnected() const { return state_ == State::Connected; }
  bool isDisconnected() const { return state_ == State::Disconnected || state_ == State::Idle; }
  long userData() const { return userData_; }
  void setUserData(long v) { userData_ = v; }
  void setDelegate(TcpClientSocketDelegate* d) { delegate_ = d; }
  TcpClientSocketDelegate* delegate() const { return delegate_; }
  const std::string& connectedHost() const { return host_; }
  std::uint16_t connectedPort() const { return port_; }

  // Bytes buffered beyond a pending read before the socket stops taking more
  // from the system (default 64 KiB); a read whose unit needs more than this
  // fails the connection (ReadBufferFull).
  void setMaxReadBuffer(std::size_t bytes) { maxReadBuffer_ = bytes; }
  std::size_t maxReadBuffer() const { return maxReadBuffer_; }

  struct Private {
    explicit Private() = default;
  };
  TcpClientSocket(Private, TcpClientSocketDelegate* delegate, RunLoop& loop);

 private:
  struct Read {
    Duration timeout;
    long tag;
    WholeLength whole;
    Duration gap;
    bool gapOver = false;  // no byte came for the gap: take what arrived
  };
  struct Write {
    std::vector<std::uint8_t> bytes;
    std::size_t done = 0;
    Duration timeout;
    long tag;
  };

  void startConnect(std::vector<std::vector<std::uint8_t>> addresses);
  void tryNextAddress();
  void onConnectReady();
  void onFd(bool readable, bool writable);
  void updateSource();
  void closeFd();
  void fail(SocketError error);
  void finish(std::optional<SocketError> error);
  void pumpWrites();
  void fillReadBuffer(bool& peerClosed);
  void pumpReads(bool peerClosed);
  void armReadTimer();
  void armWriteTimer();
  TimerId addTimer(Duration d, void (TcpClientSocket::*fn)());
  void onConnectTimeout();
  void onReadTimeout();
  void onWriteTimeout();
  void armGapTimer();
  void cancelGapTimer();
  void onGapTimeout();

  std::shared_ptr<RunLoop> loop_;
  TcpClientSocketDelegate* delegate_;
  State state_ = State::Idle;
  long userData_ = 0;
  std::string host_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  SourceId source_ = 0;
  bool sourceRead_ = false, sourceWrite_ = false;
  TimerId connectTimer_ = 0, readTimer_ = 0, writeTimer_ = 0, gapTimer_ = 0;
  std::size_t gapSeen_ = 0;  // buffered bytes when the gap timer was armed
  std::vector<std::vector<std::uint8_t>> addresses_;  // sockaddr bytes still to try
  std::size_t nextAddress_ = 0;
  int lastConnectErrno_ = 0;
  std::deque<Read> reads_;
  std::deque<Write> writes_;
  bool readStarted_ = false, writeStarted_ = false;
  std::vector<std::uint8_t> readBuffer_;
  std::size_t maxReadBuffer_ = 64 * 1024;
  bool peerClosed_ = false;
};

}  // namespace platform
