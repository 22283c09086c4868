// A simulated DC decoding server on loopback. It speaks the decoding-server
// frames over TCP: it checks every request (lengths, device id, step-1 and
// later flags, the comm flag it last sent, the relayed frame) and refuses a
// mismatch with an error status, naming it in its violation log; it runs a
// dialogue of its own with the simulated DC reader through the app (the
// reader presents its card in six slices) and, after seven reader messages,
// answers the card message of the card the reader presented.
//
// Reply layout (the app reads comm flag, status, inner length and payload):
//   0 7E | 1 u16 total length | 3 device id (8) | 11 01 | 12 comm flag (2)
//   | 14 busi flag | 16 four zero bytes | 20 status (4, "\0\0\0\0" ok)
//   | 24 v = payload + 4 (u16) | 26 sub-busi flag | 28 payload | 7F
//
// Runs on a run loop (the main one by default): accept, reads and the
// pauses of the faults are fd sources and timers there. Faults on demand.
//
// Settings (read by startDcDecodingServerForRun):
//   "sim.dcServer.fault"     "none" (default) or a fault name (faultFromText),
//                            "cardAtStep7" and "shortCardMessage" among them
//   "sim.dcServer.pauseMs"   pause between the two segments of "split" (500)
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/run_loop.h"

namespace sim::servers {

using Bytes = std::vector<std::uint8_t>;

enum class DcServerFault {
  None,
  Refuse,            // no listener: connections are refused
  CloseMidFrame,     // half a reply, then the connection closes
  Silence,           // requests get no answer
  Split,             // each reply in two segments with a pause between
  Garbled,           // every byte of the reply after the first is scrambled
  Short,             // only the first 20 bytes of the reply
  LengthBelow4,      // inner length 2
  LengthNegative,    // inner length 0x8001
  LengthPastBytes,   // inner length 16 beyond the bytes sent
  ErrorStatus,       // status "1001"
  CloseAfterReply,   // the connection closes after each reply
  CloseOnNextRequest,  // after each reply the connection closes once the
                       // next request has arrived, leaving it unread
  CloseOnRequest,    // every request closes its connection unread, unanswered
  // Dialogue faults (each read while set, once `skip` replies have gone out):
  CardAtStep7,       // the card message one reader message early, in reply to
                     // slice 5 (it reaches the app at step 7); the slice-6
                     // bytes it does not have yet are zeros
  ShortCardMessage,  // the card message one byte short (1284 bytes), its
                     // frame length and CRC matching
};
DcServerFault dcServerFaultFromText(const std::string& text);  // unknown: None (logged)
const char* toText(DcServerFault fault);

// The relayed dialogue of the simulated reader and server.
namespace dialogue {
inline constexpr std::uint8_t kReaderDirection = 0x03;
inline constexpr std::uint8_t kHelloFunc = 0x01;       // the reader's first message
inline constexpr std::uint8_t kSliceFunc = 0x03;       // the reader's card slices
inline constexpr std::uint8_t kServerDirection = 0x02; // the server's slice requests
inline constexpr std::uint8_t kRequestFunc = 0x03;
inline constexpr int kSlices = 6;                      // reader messages 2 to 7
inline constexpr std::size_t kCardBytes = 256 + 1024;  // id2Txt and portrait record
// The bytes of slice k (1..6) of a 1280-byte card.
std::size_t sliceOffset(int k);
std::size_t sliceSize(int k);
// A relay frame 7E direction func u16 data CRC 7F.
Bytes relayFrame(std::uint8_t direction, std::uint8_t func, const Bytes& data);
}  // namespace dialogue

class DcDecodingServer {
 public:
  explicit DcDecodingServer(platform::RunLoop& loop = platform::RunLoop::main());
  ~DcDecodingServer();
  DcDecodingServer(const DcDecodingServer&) = delete;
  DcDecodingServer& operator=(const DcDecodingServer&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one). False when it cannot.
  bool start(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }

  // The fault applies to every reply after `skip` more have gone out normally.
  void setFault(DcServerFault fault, int skip = 0);
  DcServerFault fault() const { return fault_; }
  void setSplitPause(platform::Duration d) { splitPause_ = d; }
  // Closes every open connection (a drop seen by the client).
  void dropConnections();

  // ---- Observation -----------------------------------------------------------
  static constexpr std::size_t kLogLimit = 256;
  const std::deque<std::string>& violations() const { return violations_; }
  const std::deque<Bytes>& requests() const { return requests_; }
  int connectionsAccepted() const { return accepted_; }
  int cardsAnswered() const { return cards_; }
  std::size_t openConnections() const { return conns_.size(); }

 private:
  struct Conn {
    int fd = -1;
    platform::SourceId source = 0;
    Bytes in;
    bool closeOnNext = false;  // CloseOnNextRequest after a reply
  };
  void listen();
  void onAccept();
  void onReadable(int fd);
  void closeConn(int fd);
  void handleRequest(int fd, const Bytes& req);
  void refuse(int fd, const Bytes& req, const std::string& why);
  void reply(int fd, const Bytes& req, const Bytes& status, const Bytes& payload);
  void sendAll(int fd, const Bytes& bytes);
  void note(std::deque<std::string>& log, std::string text);

  platform::RunLoop& loop_;
  int listenFd_ = -1;
  platform::SourceId listenSource_ = 0;
  std::uint16_t port_ = 0;
  std::map<int, Conn> conns_;
  DcServerFault fault_ = DcServerFault::None;
  int faultSkip_ = 0;
  platform::Duration splitPause_ = std::chrono::milliseconds(500);
  std::vector<platform::TimerId> timers_;

  // The dialogue in progress.
  bool inDialogue_ = false;
  Bytes deviceId_;
  std::uint8_t lastFlag_[2] = {0xFF, 0xFF};
  std::uint16_t flagCounter_ = 0x1000;
  int slicesReceived_ = 0;
  bool cardPresent_ = false;
  Bytes card_;

  std::deque<std::string> violations_;
  std::deque<Bytes> requests_;
  int accepted_ = 0;
  int cards_ = 0;
};

// zizar on its embedded defaults: when the settings name no decoding server
// ("dc.server.host" unset), starts the simulated one on the main loop and
// points "dc.server.host"/"dc.server.port" at it for this run (in memory; the
// settings file is not written). Returns the server, or nullptr.
std::shared_ptr<DcDecodingServer> startDcDecodingServerForRun();

}  // namespace sim::servers
