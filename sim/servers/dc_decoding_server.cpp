/*
 * Stands in for the remote card-decoding service on a loopback socket driven by the run loop.
 * Incoming bytes are buffered per connection until a request is complete; the request is then
 * checked strictly against the expected dialogue step and answered with a request for the next
 * card slice, the finished card message or a refusal. The dialogue state belongs to the server,
 * not to a connection, so a dialogue may go on over a new connection as long as device id and flag
 * match. Replies pass through one function, which also applies most of the configured faults. A
 * refusal ends the dialogue, and the client has to begin again with step 1.
 */
#include "sim/servers/dc_decoding_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SYDIDCardReader/dc_card_message.h"
#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_link_settings.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace sim::servers {

namespace {

// The low byte goes first: 0x1234 is written as 34 12. Bits above 16 are dropped.
void putU16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8 & 0xFF));
}
// There is no bounds check; the caller must know that at + 1 is inside the buffer.
std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string hex2(const std::uint8_t* p) {
  char t[8];
  std::snprintf(t, sizeof t, "%02X %02X", p[0], p[1]);
  return t;
}

struct FaultName {
  DcServerFault fault;
  const char* text;
};
// Used for both directions of the text conversion, so a new fault needs a row here to be
// selectable by name.
constexpr FaultName kFaultNames[] = {
    {DcServerFault::None, "none"},
    {DcServerFault::Refuse, "refuse"},
    {DcServerFault::CloseMidFrame, "closeMidFrame"},
    {DcServerFault::Silence, "silence"},
    {DcServerFault::Split, "split"},
    {DcServerFault::Garbled, "garbled"},
    {DcServerFault::Short, "short"},
    {DcServerFault::LengthBelow4, "lengthBelow4"},
    {DcServerFault::LengthNegative, "lengthNegative"},
    {DcServerFault::LengthPastBytes, "lengthPastBytes"},
    {DcServerFault::ErrorStatus, "errorStatus"},
    {DcServerFault::CloseAfterReply, "closeAfterReply"},
    {DcServerFault::CloseOnNextRequest, "closeOnNextRequest"},
    {DcServerFault::CloseOnRequest, "closeOnRequest"},
    {DcServerFault::CardAtStep7, "cardAtStep7"},
    {DcServerFault::ShortCardMessage, "shortCardMessage"},
};

}  // namespace

DcServerFault dcServerFaultFromText(const std::string& text) {
  for (const auto& f : kFaultNames)
    if (text == f.text) return f.fault;
  platform::logWarn("sim DC server: unknown fault \"" + text + "\"; none");
  return DcServerFault::None;
}

const char* toText(DcServerFault fault) {
  for (const auto& f : kFaultNames)
    if (fault == f.fault) return f.text;
  return "none";
}

namespace dialogue {

std::size_t sliceSize(int k) {
  // Rounded up, so the last slice is the short one: it takes what the full slices leave, and the
  // sizes add up to kCardBytes exactly.
  const std::size_t base = (kCardBytes + kSlices - 1) / kSlices;  // 214
  if (k < 1 || k > kSlices) return 0;
  return k < kSlices ? base : kCardBytes - base * (kSlices - 1);
}

// Slices count from 1, so slice 3 starts at 2 * 214 = 428.
std::size_t sliceOffset(int k) { return (k - 1) * sliceSize(1); }

Bytes relayFrame(std::uint8_t direction, std::uint8_t func, const Bytes& data) {
  Bytes f{0x7E, direction, func};
  putU16(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  // The CRC runs from the direction byte to the end of the data, leaving out the 7E. The frame is
  // 8 bytes longer than its data: two data bytes give 10 bytes, with the CRC taken over 6 of them.
  putU16(f, dc::crc16(0, std::span(f).subspan(1)));
  f.push_back(0x7F);
  return f;
}

}  // namespace dialogue

DcDecodingServer::DcDecodingServer(platform::RunLoop& loop) : loop_(loop) {}

DcDecodingServer::~DcDecodingServer() { stop(); }

bool DcDecodingServer::start(std::uint16_t port) {
  // Port 0 lets the system pick a free port; listen then stores the actual one in port_.
  port_ = port;
  listen();
  return listenFd_ >= 0;
}

void DcDecodingServer::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Allows binding the same port again soon after closing, while old connections may still linger;
  // setFault depends on this when it reopens the listener.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 8) < 0) {
    platform::logWarn(std::string("sim DC server: cannot listen: ") + std::strerror(errno));
    ::close(fd);
    return;
  }
  // Reads back the bound address, which is the only way to learn the port when 0 was asked for.
  // Keeping it lets a later reopening use the port that clients already know.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
  listenSource_ = loop_.addFdSource(fd, true, false, [this](int, bool, bool) { onAccept(); });
}

void DcDecodingServer::stop() {
  // Timers go first, because their callbacks use this object and its connections. The handles are
  // reset afterwards, so stop can run again, as it does from the destructor.
  for (auto t : timers_) loop_.cancelTimer(t);
  timers_.clear();
  while (!conns_.empty()) closeConn(conns_.begin()->first);
  if (listenSource_) loop_.removeFdSource(listenSource_);
  listenSource_ = 0;
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// skip is the number of replies that still go out normally: with 2, the third reply is the first
// faulty one. Refuse and CloseOnRequest do not wait for it.
void DcDecodingServer::setFault(DcServerFault fault, int skip) {
  fault_ = fault;
  faultSkip_ = skip;
  const bool refusing = fault == DcServerFault::Refuse;
  // Refusing means having no listening socket, so the system itself rejects new connections.
  // Connections already open stay open and are served normally.
  if (refusing && listenFd_ >= 0) {
    loop_.removeFdSource(listenSource_);
    listenSource_ = 0;
    ::close(listenFd_);
    listenFd_ = -1;
  } else if (!refusing && listenFd_ < 0 && port_ != 0) {
    listen();
  }
}

// The listener and the dialogue state are kept, so a client can reconnect and continue where it
// was.
void DcDecodingServer::dropConnections() {
  while (!conns_.empty()) closeConn(conns_.begin()->first);
}

// The oldest entries fall out at the limit, which keeps memory bounded in a long run.
void DcDecodingServer::note(std::deque<std::string>& log, std::string text) {
  log.push_back(std::move(text));
  while (log.size() > kLogLimit) log.pop_front();
}

void DcDecodingServer::onAccept() {
  // One wake-up can stand for several waiting clients, so connections are accepted until the
  // non-blocking call has no more to give.
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Each segment goes out when sent: a segment held back for an
    // acknowledgement would reach the client only after time the driven clock
    // may have jumped past.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    Conn c;
    c.fd = fd;
    c.source = loop_.addFdSource(fd, true, false, [this](int f, bool, bool) { onReadable(f); });
    conns_[fd] = std::move(c);
  }
}

void DcDecodingServer::closeConn(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  // The source is removed before the descriptor is closed, since the system may hand out the same
  // number again at once. An unknown fd is ignored above, so callers may close a connection twice.
  loop_.removeFdSource(it->second.source);
  ::close(fd);
  conns_.erase(it);
}

void DcDecodingServer::onReadable(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (fault_ == DcServerFault::CloseOnRequest || it->second.closeOnNext) {
    closeConn(fd);  // unread: the client's request is lost with the connection
    return;
  }
  std::uint8_t chunk[4096];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  // Zero bytes means the client has closed its side. EAGAIN and EINTR are passing conditions that
  // leave the connection open.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    closeConn(fd);
    return;
  }
  if (n < 0) return;
  Bytes& in = it->second.in;
  in.insert(in.end(), chunk, chunk + n);
  // One read may bring part of a request or several requests together. Incomplete bytes stay in
  // the buffer for the next call.
  while (!in.empty()) {
    if (in[0] != 0x7E) {
      note(violations_, "request does not start with 7E");
      closeConn(fd);
      return;
    }
    if (in.size() < 3) return;
    // A request with a 10-byte relayed frame carries 29 here and is 31 bytes long. The total is at
    // least 2 even for a length of 0, so each pass consumes something and the loop ends.
    const std::size_t total = u16(in, 1) + 2u;  // the length counts from itself through the payload
    if (in.size() < total) return;
    // The request is copied out and removed before it is handled, because handling can close the
    // connection and destroy the buffer.
    Bytes req(in.begin(), in.begin() + static_cast<long>(total));
    in.erase(in.begin(), in.begin() + static_cast<long>(total));
    requests_.push_back(req);
    while (requests_.size() > kLogLimit) requests_.pop_front();
    handleRequest(fd, req);
    // If the connection was closed during handling, the reference to its buffer is dangling and
    // must not be touched again.
    if (!conns_.count(fd)) return;
  }
}

void DcDecodingServer::handleRequest(int fd, const Bytes& req) {
  // Request: 7E | u16 m+19 | id (8) | 01 | comm flag | busi | u16 m+4 | sub-busi | payload (m) | 7F
  if (req.size() < 21) return refuse(fd, req, "request of " + std::to_string(req.size()) + " bytes is too short");
  const std::size_t m = req.size() - 21;
  if (req.back() != 0x7F) return refuse(fd, req, "request does not end in 7F");
  if (req[11] != 0x01) return refuse(fd, req, "byte 11 is not 01");
  if (u16(req, 16) != m + 4)
    return refuse(fd, req, "inner length " + std::to_string(u16(req, 16)) + ", expected " + std::to_string(m + 4));
  const Bytes id(req.begin() + 3, req.begin() + 11);
  const std::uint8_t* busi = &req[14];
  const std::uint8_t* sub = &req[18];
  const bool first = busi[0] == 0x01 && busi[1] == 0x01;
  const bool later = busi[0] == 0x02 && busi[1] == 0x01;
  if (!first && !later) return refuse(fd, req, "busi flag " + hex2(busi) + " is neither 01 01 nor 02 01");
  if (sub[0] != busi[0] || sub[1] != busi[1])
    return refuse(fd, req, "sub-busi flag " + hex2(sub) + " does not match the busi flag " + hex2(busi));
  const Bytes payload(req.begin() + 20, req.end() - 1);
  // Eight bytes is a relayed frame without data; the check also makes the length at offset 3
  // readable.
  if (payload.size() < 8 || payload[0] != 0x7E || payload.back() != 0x7F)
    return refuse(fd, req, "the relayed frame is not 7E .. 7F");
  const std::size_t dataLen = u16(payload, 3);

  if (first) {
    if (req[12] != 0xFF || req[13] != 0xFF) return refuse(fd, req, "step-1 comm flag " + hex2(&req[12]) + ", expected FF FF");
    // The reader's first message as the app rewrote it: 7E 03 02 u16(r-9),
    // then the reader's data after its status byte, its CRC and 7F untouched.
    if (payload[1] != 0x03 || payload[2] != 0x02) return refuse(fd, req, "step-1 frame is not 7E 03 02");
    // The length must match before the CRC is computed, since the data range is taken from both
    // ends of the payload.
    if (dataLen + 8 != payload.size()) return refuse(fd, req, "step-1 frame length " + std::to_string(dataLen) + " does not match its bytes");
    // The CRC is the reader's own, over its original header and status 00.
    Bytes original{dialogue::kReaderDirection, dialogue::kHelloFunc};
    putU16(original, dataLen + 1);
    original.push_back(0x00);
    original.insert(original.end(), payload.begin() + 5, payload.end() - 3);
    if (dc::crc16(0, original) != u16(payload, payload.size() - 3))
      return refuse(fd, req, "step-1 frame CRC is not the reader's");
    if (dataLen < 1) return refuse(fd, req, "step-1 frame carries no hello");
    // A valid step 1 starts afresh at any time and discards slices collected for an unfinished
    // card. The first hello byte tells whether a card is present, which decides the status of the
    // final message.
    inDialogue_ = true;
    deviceId_ = id;
    cardPresent_ = payload[5] != 0;
    slicesReceived_ = 0;
    card_.clear();
    const Bytes ask = dialogue::relayFrame(dialogue::kServerDirection, dialogue::kRequestFunc, {1, dialogue::kSlices});
    return reply(fd, req, {0, 0, 0, 0}, ask);
  }

  if (!inDialogue_) return refuse(fd, req, "a later step without a step 1");
  if (id != deviceId_) return refuse(fd, req, "device id differs from step 1's");
  // The client must return the flag of the previous reply, which ties each step to the answer it
  // follows.
  if (req[12] != lastFlag_[0] || req[13] != lastFlag_[1])
    return refuse(fd, req, "comm flag " + hex2(&req[12]) + ", expected the last sent " + hex2(lastFlag_));
  if (dataLen + 8 != payload.size()) return refuse(fd, req, "relayed frame length " + std::to_string(dataLen) + " does not match its bytes");
  // The four bytes left out are the leading 7E, the two CRC bytes and the closing 7F.
  if (dc::crc16(0, std::span(payload).subspan(1, payload.size() - 4)) != u16(payload, payload.size() - 3))
    return refuse(fd, req, "relayed frame CRC is wrong");
  if (payload[1] != dialogue::kReaderDirection || payload[2] != dialogue::kSliceFunc || dataLen < 1)
    return refuse(fd, req, "relayed frame is not a card slice");
  const int k = payload[5];
  // Slices must arrive in order, without gaps or repeats, because they are simply appended to the
  // card.
  if (k != slicesReceived_ + 1) return refuse(fd, req, "slice " + std::to_string(k) + ", expected " + std::to_string(slicesReceived_ + 1));
  // The first data byte is the slice number, so the slice itself is one byte shorter than the
  // data.
  if (dataLen - 1 != dialogue::sliceSize(k)) return refuse(fd, req, "slice " + std::to_string(k) + " has the wrong size");
  card_.insert(card_.end(), payload.begin() + 6, payload.end() - 3);
  slicesReceived_ = k;
  // The dialogue faults act when the next reply is the faulty one.
  const DcServerFault f = faultSkip_ > 0 ? DcServerFault::None : fault_;
  const bool early = f == DcServerFault::CardAtStep7 && k == dialogue::kSlices - 1;
  // The slice not yet received is filled with zeros, so the early message still has its full size.
  if (early) card_.resize(dialogue::kCardBytes, 0);
  if (k < dialogue::kSlices && !early) {
    const Bytes ask = dialogue::relayFrame(dialogue::kServerDirection, dialogue::kRequestFunc,
                                           {static_cast<std::uint8_t>(k + 1), dialogue::kSlices});
    return reply(fd, req, {0, 0, 0, 0}, ask);
  }
  // Seven reader messages: the card message of the card presented.
  const std::size_t textBytes = std::min<std::size_t>(256, card_.size());
  // The first 256 bytes go in as the text part and the remainder as the portrait part. Without a
  // card the message carries status 41 but is built from the same slices.
  Bytes message = dccard::buildCardMessage(static_cast<std::uint8_t>(cardPresent_ ? 0x00 : 0x41),
                                           std::span(card_).first(textBytes),
                                           std::span(card_).subspan(textBytes));
  // The byte is removed before length and CRC are computed, so the frame around the short message
  // is consistent and only the message itself is wrong.
  if (f == DcServerFault::ShortCardMessage) message.pop_back();
  Bytes data;
  putU16(data, message.size());  // the card payload: 7E 04 04 n(u16) message ...
  Bytes cardPayload{0x7E, 0x04, 0x04};
  cardPayload.insert(cardPayload.end(), data.begin(), data.end());
  cardPayload.insert(cardPayload.end(), message.begin(), message.end());
  putU16(cardPayload, dc::crc16(0, std::span(cardPayload).subspan(1)));
  cardPayload.push_back(0x7F);
  // The card is delivered, so the next request has to be a step 1.
  inDialogue_ = false;
  ++cards_;
  reply(fd, req, {0, 0, 0, 0}, cardPayload);
}

void DcDecodingServer::refuse(int fd, const Bytes& req, const std::string& why) {
  note(violations_, why);
  platform::logInfo("sim DC server: refused a request: " + why);
  inDialogue_ = false;
  // A refusal takes the ordinary reply path, so it uses up a skip and can itself be made faulty.
  // It has status text 1001 and no payload.
  reply(fd, req, {'1', '0', '0', '1'}, {});
}

void DcDecodingServer::reply(int fd, const Bytes& req, const Bytes& status, const Bytes& payload) {
  lastFlag_[0] = static_cast<std::uint8_t>(flagCounter_ & 0xFF);
  lastFlag_[1] = static_cast<std::uint8_t>(flagCounter_ >> 8);
  // FF FF is the flag that step 1 must carry, so the counter goes from FFFE straight to 1000 and
  // does not hand it out.
  if (++flagCounter_ == 0xFFFF) flagCounter_ = 0x1000;
  Bytes out{0x7E, 0, 0};
  // Refused requests can be too short to hold an id or flags; zeros then keep the reply's layout
  // fixed.
  if (req.size() >= 11) out.insert(out.end(), req.begin() + 3, req.begin() + 11);
  else out.insert(out.end(), 8, 0);
  out.push_back(0x01);
  out.push_back(lastFlag_[0]);
  out.push_back(lastFlag_[1]);
  out.push_back(req.size() > 15 ? req[14] : 0);
  out.push_back(req.size() > 15 ? req[15] : 0);
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), status.begin(), status.end());
  // The inner length counts the two sub-busi bytes, the payload and two more, so a 10-byte frame
  // gives 14. The length faults change this number but not the bytes sent: LengthPastBytes would
  // announce 30, and 0x8001 is -32767 when read as a signed 16-bit value.
  std::size_t v = payload.size() + 4;
  DcServerFault f = DcServerFault::None;
  // Each reply uses up one skip, refusals included.
  if (faultSkip_ > 0) --faultSkip_;
  else f = fault_;
  if (f == DcServerFault::LengthBelow4) v = 2;
  if (f == DcServerFault::LengthNegative) v = 0x8001;
  if (f == DcServerFault::LengthPastBytes) v += 16;
  if (f == DcServerFault::ErrorStatus) std::memcpy(&out[20], "1001", 4);
  putU16(out, v);
  out.push_back(req.size() > 19 ? req[18] : 0);
  out.push_back(req.size() > 19 ? req[19] : 0);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0x7F);
  // The outer length is filled in last, when the size is known. Unlike in a request it counts the
  // whole reply: with a 10-byte payload that is 39, not 37.
  out[1] = static_cast<std::uint8_t>(out.size() & 0xFF);
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);

  switch (f) {
    case DcServerFault::Silence:
      return;
    case DcServerFault::CloseMidFrame:
      out.resize(out.size() / 2);
      sendAll(fd, out);
      return closeConn(fd);
    case DcServerFault::Short:
      // Cuts the reply just before the status, which starts at byte 20.
      out.resize(20);
      break;
    case DcServerFault::Garbled:
      // The leading 7E is spared, so the reply looks like a frame at first and fails on its length
      // and contents.
      for (std::size_t i = 1; i < out.size(); ++i) out[i] ^= 0x5A;
      break;
    case DcServerFault::Split: {
      const std::size_t half = out.size() / 2;
      sendAll(fd, Bytes(out.begin(), out.begin() + static_cast<long>(half)));
      Bytes rest(out.begin() + static_cast<long>(half), out.end());
      // Forgets timers that have already fired, so the list does not grow with each split reply.
      // Pending ones stay listed for stop to cancel.
      std::erase_if(timers_, [this](platform::TimerId t) { return !loop_.hasTimer(t); });
      timers_.push_back(loop_.addTimer(splitPause_, [this, fd, rest] {
        if (conns_.count(fd)) sendAll(fd, rest);
      }));
      return;
    }
    default:
      break;
  }
  sendAll(fd, out);
  if (f == DcServerFault::CloseAfterReply) closeConn(fd);
  // sendAll may have closed the connection, and the index operator would then create an empty
  // entry for it, hence the test.
  if (f == DcServerFault::CloseOnNextRequest && conns_.count(fd)) conns_[fd].closeOnNext = true;
}

void DcDecodingServer::sendAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take just part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a signal that would end the program.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A client that does not read is dropped: the loop must never wait on it.
      note(violations_, "the client does not take its replies; connection closed");
      closeConn(fd);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Gives null when a server host is already set or no port can be opened. The caller must keep the
// pointer, because destroying the server stops it.
std::shared_ptr<DcDecodingServer> startDcDecodingServerForRun() {
  auto& s = platform::settings();
  s.registerDefault("sim.dcServer.fault", "none");
  s.registerDefault("sim.dcServer.pauseMs", 500, platform::SettingRange{0, 600000, true});
  if (s.isSet(dc::kServerHostSetting)) return nullptr;  // the user named a server
  auto server = std::make_shared<DcDecodingServer>(platform::RunLoop::main());
  server->setSplitPause(std::chrono::milliseconds(s.getInt("sim.dcServer.pauseMs", 500)));
  if (!server->start()) return nullptr;
  // The fault is set after start, so that even with "refuse" a real port has been bound and can be
  // published; clients then get a refused connection at that port.
  server->setFault(dcServerFaultFromText(s.getString("sim.dcServer.fault", "none")));
  s.set(dc::kServerHostSetting, "127.0.0.1");
  s.set(dc::kServerPortSetting, server->port());
  platform::logInfo("sim DC server: listening on 127.0.0.1:" + std::to_string(server->port()));
  return server;
}

}  // namespace sim::servers
