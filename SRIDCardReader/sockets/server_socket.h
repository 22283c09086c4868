// ServerSocket: the blocking TCP client the session driver uses to exchange
// one reply per request with the manager server and the SAM servers. The two
// concrete sockets (BSDSocket for DataPackage frames, BSDSocket_VornelChina
// for IdcardMsg envelopes) differ only in how a reply's length is found.
//
// Every wait is bounded on the platform clock: the connect by its time-out,
// each exchange by the receive time-out setting (socket_settings.h).
// The object holds at most one descriptor and closes it when destroyed, when
// an exchange fails (the stream can no longer be trusted) and on disConnect.
// disConnect may come from another thread while an exchange waits: the wait
// then ends at once with -1.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "SRIDCardReader/sockets/frame_exchange.h"

namespace sr {

class ServerSocket {
 public:
  virtual ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Connects to host:port (decimal text), waiting at most `timeout` seconds
  // (0: as long as the system's connect waits). A descriptor already held is
  // closed first. Returns true when a connection stands in srvSocket.
  bool connectToServer(std::int64_t timeout, const std::string& host, const std::string& port);

  // Sends `sendlen` request bytes and reads one whole reply into `response`.
  // 0 on success with *response_len its length; -1 on failure (see
  // exchangeFrame for what is left in *response_len). A failed exchange
  // closes the connection.
  int send_to_samSendlenResponseResponse_len(const std::uint8_t* request, std::uint16_t sendlen,
                                             std::span<std::uint8_t> response,
                                             std::uint16_t* response_len);

  // false: the requests' bytes stay out of the debug log (set while a
  // request carries a login); true by default.
  void setDumpRequests(bool dump) { dumpRequests_ = dump; }

  // Closes the connection when one is held; srvSocket becomes -1.
  void disConnect();

  // The connected descriptor, -1 when none is held.
  int srvSocket() const;
  std::int32_t g_srv_port() const { return gSrvPort_; }
  void setG_srv_port(std::int32_t port) { gSrvPort_ = port; }

 protected:
  ServerSocket(const ReplyShape& shape, bool logDescriptorOnClose);

 private:
  void closeLocked();

  const ReplyShape shape_;
  const bool logDescriptorOnClose_;
  mutable std::mutex mu_;
  int fd_ = -1;                 // guarded by mu_
  bool busy_ = false;           // an exchange is using fd_
  bool closeRequested_ = false; // disConnect came during the exchange
  std::int32_t gSrvPort_ = 0;
  std::atomic<bool> dumpRequests_{true};
};

}  // namespace sr
