// A scripted TCP peer on 127.0.0.1 for the SR socket tests. It accepts one
// connection, reads the request (a known number of bytes), then plays its
// script: send bytes, pause (real time), close, or stay silent. Every wait is
// bounded, and the destructor ends whatever the peer is doing.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SRIDCardReader/codec/bytes.h"

namespace sr::test {

struct PeerStep {
  enum Kind { Send, PauseMs, Close } kind;
  Bytes bytes;
  int ms = 0;
};

inline PeerStep send(Bytes b) { return {PeerStep::Send, std::move(b), 0}; }
inline PeerStep pauseMs(int ms) { return {PeerStep::PauseMs, {}, ms}; }
inline PeerStep closeConnection() { return {PeerStep::Close, {}, 0}; }

class LoopbackServer {
 public:
  // requestBytes: how many bytes to read before playing the script (0: none).
  LoopbackServer(std::size_t requestBytes, std::vector<PeerStep> script);
  ~LoopbackServer();

  std::string port() const { return std::to_string(port_); }
  // The request as received (complete once the script has started).
  Bytes request() const;
  // True once the peer accepted a connection.
  bool accepted() const { return accepted_; }

 private:
  void run(std::size_t requestBytes, std::vector<PeerStep> script);
  // Waits (real time, bounded) until fd is readable or the server is stopped.
  bool waitReadable(int fd, int ms);

  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once the destructor runs
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  mutable std::mutex mu_;
  Bytes request_;
  std::thread thread_;
};

// A listener whose accept queue is full, so a further connect to it is never
// answered (the SYN is dropped): the "host that does not answer".
class UnansweringListener {
 public:
  UnansweringListener();
  ~UnansweringListener();
  // False when this machine answered every connect anyway.
  bool ready() const { return ready_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

// Open descriptors of this process.
int openDescriptorCount();

}  // namespace sr::test
