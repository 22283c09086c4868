/*
 * Runs one outgoing TCP connection as a non-blocking state machine on a run loop, going from Idle
 * through Connecting and Connected to Disconnected, with no way back. Resolved addresses are tried
 * in turn; reads and writes may be queued meanwhile and are served front first once connected.
 * Descriptor events enter through onFd, which sends queued writes and gathers input in one buffer
 * that pumpReads cuts into replies. Delegate callbacks may call back into the socket, so state_ is
 * checked again after them. No member is locked, so callers must stay on the loop's thread.
 */
#include "platform/tcp_client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace platform {

namespace {

using Address = std::vector<std::uint8_t>;  // the bytes of a sockaddr

// Builds a sockaddr from a literal IPv4 or IPv6 address without any lookup. Nullopt means the text
// is neither, so "localhost" goes on to lookUp.
std::optional<Address> numericAddress(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    auto p = reinterpret_cast<const std::uint8_t*>(&v4);
    return Address(p, p + sizeof v4);
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    auto p = reinterpret_cast<const std::uint8_t*>(&v6);
    return Address(p, p + sizeof v6);
  }
  return std::nullopt;
}

// Blocks until the resolver answers. A failed lookup gives an empty list, which startConnect turns
// into LookupFailed; the resolver's order becomes the order of attempts.
std::vector<Address> lookUp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once per type, and each would be tried
  // again.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<Address> out;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto p = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
    out.emplace_back(p, p + a->ai_addrlen);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

// The object must be owned by a shared_ptr, because its loop callbacks are built on
// weak_from_this().
std::shared_ptr<TcpClientSocket> TcpClientSocket::create(TcpClientSocketDelegate* delegate,
                                                         RunLoop& loop) {
  return std::make_shared<TcpClientSocket>(Private{}, delegate, loop);
}

TcpClientSocket::TcpClientSocket(Private, TcpClientSocketDelegate* delegate, RunLoop& loop)
    : loop_(loop.shared_from_this()), delegate_(delegate) {}

TcpClientSocket::~TcpClientSocket() {
  for (TimerId t : {connectTimer_, readTimer_, writeTimer_})
    if (t) loop_->cancelTimer(t);
  // Leave the loop before closing: the system may hand the same descriptor number to another open
  // file at once.
  if (source_) loop_->removeFdSource(source_);
  if (fd_ >= 0) ::close(fd_);
}

// True means only that an attempt has begun; its outcome reaches the delegate later from the loop,
// even for a numeric address. A socket serves one connection: after a disconnect the state is
// Disconnected, not Idle, so another call is refused.
bool TcpClientSocket::connectToHost(const std::string& host, std::uint16_t port, Duration timeout,
                                    std::string* error) {
  if (state_ != State::Idle) {
    if (error) *error = "the socket is already in use";
    return false;
  }
  if (host.empty()) {
    if (error) *error = "no host";
    return false;
  }
  host_ = host;
  port_ = port;
  state_ = State::Connecting;
  // One timer spans the lookup and all addresses together: with 10 seconds and three addresses,
  // the three share those 10 seconds. A zero timeout sets no limit.
  if (timeout > Duration::zero()) connectTimer_ = addTimer(timeout, &TcpClientSocket::onConnectTimeout);
  std::weak_ptr<TcpClientSocket> weak = weak_from_this();
  if (auto numeric = numericAddress(host, port)) {
    loop_->post([weak, a = *numeric]() mutable {
      if (auto self = weak.lock()) self->startConnect({std::move(a)});
    });
  } else {
    // Name lookups may block for long: they run on the pool, never on the loop.
    std::shared_ptr<RunLoop> loop = loop_;
    // The pool task touches no socket member; it only posts its result to the loop. The weak
    // pointer lets the socket go away while the lookup still runs.
    globalQueue().async([weak, loop, host, port] {
      std::vector<Address> found = lookUp(host, port);
      loop->post([weak, found = std::move(found)]() mutable {
        if (auto self = weak.lock()) self->startConnect(std::move(found));
      });
    });
  }
  return true;
}

void TcpClientSocket::startConnect(std::vector<Address> addresses) {
  // A lookup can end after the connect timeout or a disconnect; its result is then dropped.
  if (state_ != State::Connecting) return;
  if (addresses.empty()) {
    fail({SocketError::LookupFailed, 0, "no address for " + host_});
    return;
  }
  addresses_ = std::move(addresses);
  nextAddress_ = 0;
  tryNextAddress();
}

// Leaves either one connect under way or the socket failed. nextAddress_ moves on before the
// attempt, so when onConnectReady calls again after a refusal, the following address is tried.
// Only the last attempt's errno is reported.
void TcpClientSocket::tryNextAddress() {
  while (nextAddress_ < addresses_.size()) {
    const Address& a = addresses_[nextAddress_++];
    const auto* sa = reinterpret_cast<const sockaddr*>(a.data());
    const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastConnectErrno_ = errno;
      continue;
    }
    // Sends small writes at once instead of holding them back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success takes the
    // same path, since the descriptor is then writable too.
    if (::connect(fd, sa, static_cast<socklen_t>(a.size())) < 0 && errno != EINPROGRESS) {
      lastConnectErrno_ = errno;
      ::close(fd);
      continue;
    }
    fd_ = fd;
    updateSource();  // writable once the connect has an outcome
    return;
  }
  fail({SocketError::ConnectFailed, lastConnectErrno_,
        "connect to " + host_ + ":" + std::to_string(port_) + " failed: " +
            std::strerror(lastConnectErrno_)});
}

// Readiness tells only that the connect has ended; SO_ERROR tells how, for example ECONNREFUSED,
// or 0 for success.
void TcpClientSocket::onConnectReady() {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) pending = errno;
  if (pending != 0) {
    lastConnectErrno_ = pending;
    // state_ stays Connecting here, so the next address can still be tried under the same connect
    // timer.
    closeFd();
    tryNextAddress();
    return;
  }
  state_ = State::Connected;
  if (connectTimer_) loop_->cancelTimer(connectTimer_);
  connectTimer_ = 0;
  addresses_.clear();
  updateSource();
  if (delegate_) delegate_->socketDidConnectToHost(*this, host_, port_);
  if (state_ != State::Connected) return;
  // Requests queued before the connection start their timeouts only now, so connecting time does
  // not count against them. Those the delegate has just queued are already armed and are left
  // alone.
  armWriteTimer();
  armReadTimer();
  updateSource();
}

void TcpClientSocket::onFd(bool readable, bool writable) {
  auto self = shared_from_this();
  if (state_ == State::Connecting) {
    if (writable || readable) onConnectReady();
    return;
  }
  if (state_ != State::Connected) return;
  if (writable) pumpWrites();
  if (state_ != State::Connected) return;
  if (readable) {
    bool closed = false;
    fillReadBuffer(closed);
    if (state_ != State::Connected) return;
    // Remembered because updateSource then stops watching for input: a closed stream stays
    // readable and would wake the loop without end.
    if (closed) peerClosed_ = true;
    pumpReads(peerClosed_);
  }
  if (state_ == State::Connected) updateSource();
}

// Matches the loop's watch to the current state, so it must run after a change to the queues, the
// read buffer or state_. A full read buffer stops reading, which leaves further bytes with the
// system and slows the peer down.
void TcpClientSocket::updateSource() {
  bool wantRead = false, wantWrite = false;
  if (fd_ >= 0) {
    if (state_ == State::Connecting) wantWrite = true;
    if (state_ == State::Connected) {
      wantRead = !peerClosed_ && readBuffer_.size() < maxReadBuffer_;
      // An idle socket is nearly always writable, so write interest is kept only while something
      // is queued.
      wantWrite = !writes_.empty();
    }
  }
  if (source_ && wantRead == sourceRead_ && wantWrite == sourceWrite_) return;
  if (source_) loop_->removeFdSource(source_);
  source_ = 0;
  sourceRead_ = wantRead;
  sourceWrite_ = wantWrite;
  if (!wantRead && !wantWrite) return;
  std::weak_ptr<TcpClientSocket> weak = weak_from_this();
  source_ = loop_->addFdSource(fd_, wantRead, wantWrite, [weak](int, bool r, bool w) {
    if (auto self = weak.lock()) self->onFd(r, w);
  });
}

void TcpClientSocket::closeFd() {
  if (source_) loop_->removeFdSource(source_);
  source_ = 0;
  sourceRead_ = sourceWrite_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpClientSocket::fail(SocketError error) { finish(std::move(error)); }

// The common end for failures and for disconnect(); no error means the end was asked for locally.
// state_ changes first, so a nested call returns at once and the delegate hears of the disconnect
// only once. Requests still queued are dropped without a callback of their own.
void TcpClientSocket::finish(std::optional<SocketError> error) {
  if (state_ == State::Disconnected || state_ == State::Idle) return;
  auto self = shared_from_this();
  state_ = State::Disconnected;
  for (TimerId* t : {&connectTimer_, &readTimer_, &writeTimer_, &gapTimer_}) {
    if (*t) loop_->cancelTimer(*t);
    *t = 0;
  }
  closeFd();
  reads_.clear();
  writes_.clear();
  readBuffer_.clear();
  addresses_.clear();
  if (error) logInfo("socket " + host_ + ":" + std::to_string(port_) + " closed: " + error->message);
  if (delegate_) delegate_->socketDidDisconnect(*this, error);
}

// Copies data, so the caller may reuse its buffer at once. Nothing is sent inside this call: the
// loop's next writable event does that. Empty data is accepted and reported as written in its
// turn.
bool TcpClientSocket::writeData(std::span<const std::uint8_t> data, Duration timeout, long tag) {
  if (state_ != State::Connecting && state_ != State::Connected) return false;
  writes_.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), 0, timeout, tag});
  if (state_ == State::Connected) {
    armWriteTimer();
    updateSource();
  }
  return true;
}

// Without wholeLength the read ends with whatever bytes are there; with it, the function is asked
// how long the reply at the start of the buffer is.
bool TcpClientSocket::readData(Duration timeout, long tag, WholeLength wholeLength, Duration gap) {
  if (state_ != State::Connecting && state_ != State::Connected) return false;
  reads_.push_back({timeout, tag, std::move(wholeLength), gap});
  if (state_ == State::Connected) {
    armReadTimer();
    // Bytes may already be waiting: finish the read on the loop, not inside this call.
    std::weak_ptr<TcpClientSocket> weak = weak_from_this();
    loop_->post([weak] {
      if (auto self = weak.lock(); self && self->state_ == State::Connected)
        self->pumpReads(self->peerClosed_);
    });
  }
  return true;
}

// Drops bytes both from the buffer and from the system, so that a late reply is not taken for the
// answer to the next request. Returns whether the peer is known to have closed; the disconnect
// itself is not reported here.
bool TcpClientSocket::discardUnreadBytes() {
  readBuffer_.clear();
  if (state_ != State::Connected || fd_ < 0) return peerClosed_;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) peerClosed_ = true;  // noticed by the next read or fd event
    break;
  }
  updateSource();
  return peerClosed_;
}

void TcpClientSocket::disconnect() {
  if (state_ == State::Idle) {
    state_ = State::Disconnected;
    return;
  }
  finish(std::nullopt);
}

// Sends until the system takes no more; done keeps the place. If 4000 of 10000 bytes are taken,
// the next writable event continues at offset 4000 with 6000 left.
void TcpClientSocket::pumpWrites() {
  while (state_ == State::Connected && !writes_.empty()) {
    Write& w = writes_.front();
    while (w.done < w.bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process.
      const ssize_t n = ::send(fd_, w.bytes.data() + w.done, w.bytes.size() - w.done, MSG_NOSIGNAL);
      if (n > 0) {
        w.done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      const int e = errno;
      fail({SocketError::IoFailed, e, std::string("write failed: ") + std::strerror(e)});
      return;
    }
    // pop_front destroys w, so the tag is copied first. The entry goes before the callback so that
    // the delegate can queue more.
    const long tag = w.tag;
    writes_.pop_front();
    if (writeTimer_) loop_->cancelTimer(writeTimer_);
    writeTimer_ = 0;
    writeStarted_ = false;
    if (delegate_) delegate_->socketDidWriteData(*this, tag);
    armWriteTimer();
  }
}

// Sets peerClosed but never clears it. It can also fail the socket, so callers check state_ before
// going on.
void TcpClientSocket::fillReadBuffer(bool& peerClosed) {
  std::uint8_t chunk[4096];
  while (readBuffer_.size() < maxReadBuffer_) {
    // Keeps the buffer within its limit: with 1000 bytes of space left, at most 1000 are asked
    // for, not 4096.
    const std::size_t room = std::min(sizeof chunk, maxReadBuffer_ - readBuffer_.size());
    const ssize_t n = ::recv(fd_, chunk, room, MSG_DONTWAIT);
    if (n > 0) {
      readBuffer_.insert(readBuffer_.end(), chunk, chunk + n);
      // A short read took all there was: the descriptor's next readiness
      // (level-triggered) brings the rest or the close, saving a read that
      // would only answer "nothing yet".
      if (static_cast<std::size_t>(n) < room) return;
      continue;
    }
    if (n == 0) {
      peerClosed = true;
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    const int e = errno;
    // A reset after the peer's last bytes: deliver what arrived, then end.
    if (e == ECONNRESET) {
      peerClosed = true;
      return;
    }
    fail({SocketError::IoFailed, e, std::string("read failed: ") + std::strerror(e)});
    return;
  }
}

// Serves queued reads from the buffer until one lacks bytes. If the front read needs 12 and 20 are
// buffered, 12 are delivered and 8 stay for the next read. peerClosed means no more bytes will
// come, so an unfinished read gets what there is before the socket fails.
void TcpClientSocket::pumpReads(bool peerClosed) {
  auto self = shared_from_this();
  while (state_ == State::Connected && !reads_.empty()) {
    Read& r = reads_.front();
    std::size_t take = 0;
    if (!r.whole) {
      take = readBuffer_.size();
    } else {
      // 0 means the length cannot be told yet. A length above the buffer limit could never be
      // reached, so the bytes so far are delivered and the connection ends.
      const std::size_t need = r.whole(readBuffer_);
      if (need > maxReadBuffer_) {
        std::vector<std::uint8_t> got;
        got.swap(readBuffer_);
        const long tag = r.tag;
        reads_.pop_front();
        if (!got.empty() && delegate_) delegate_->socketDidReadData(*this, got, tag);
        fail({SocketError::ReadBufferFull, 0, "a reply larger than the read buffer"});
        return;
      }
      if (need > 0 && readBuffer_.size() >= need) take = need;
    }
    // After a long enough silence the bytes at hand count as the whole reply, whatever length was
    // expected.
    if (take == 0 && r.gapOver && !readBuffer_.empty()) take = readBuffer_.size();
    if (take == 0) {
      if (!peerClosed) {
        armGapTimer();
        return;
      }
      // The peer closed before the read was whole: hand over what arrived.
      std::vector<std::uint8_t> got;
      got.swap(readBuffer_);
      const long tag = r.tag;
      reads_.pop_front();
      if (!got.empty() && delegate_) delegate_->socketDidReadData(*this, got, tag);
      fail({SocketError::ClosedByPeer, 0, "closed by the peer"});
      return;
    }
    std::vector<std::uint8_t> got(readBuffer_.begin(), readBuffer_.begin() + static_cast<long>(take));
    readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + static_cast<long>(take));
    const long tag = r.tag;
    reads_.pop_front();
    if (readTimer_) loop_->cancelTimer(readTimer_);
    readTimer_ = 0;
    readStarted_ = false;
    cancelGapTimer();
    if (delegate_) delegate_->socketDidReadData(*this, got, tag);
    armReadTimer();
  }
  if (state_ == State::Connected && reads_.empty() && peerClosed)
    fail({SocketError::ClosedByPeer, 0, "closed by the peer"});
  else if (state_ == State::Connected)
    updateSource();
}

// Times only the front read. Of two reads queued together with 5 seconds each, the second starts
// its 5 when the first is done. readStarted_ keeps later calls from restarting the clock, and is
// set even when there is no timeout.
void TcpClientSocket::armReadTimer() {
  if (state_ != State::Connected || reads_.empty() || readStarted_) return;
  readStarted_ = true;
  if (reads_.front().timeout > Duration::zero())
    readTimer_ = addTimer(reads_.front().timeout, &TcpClientSocket::onReadTimeout);
}

// The limit covers the whole write; partial progress does not extend it.
void TcpClientSocket::armWriteTimer() {
  if (state_ != State::Connected || writes_.empty() || writeStarted_) return;
  writeStarted_ = true;
  if (writes_.front().timeout > Duration::zero())
    writeTimer_ = addTimer(writes_.front().timeout, &TcpClientSocket::onWriteTimeout);
}

// The weak pointer means a pending timer does not keep the socket alive.
TimerId TcpClientSocket::addTimer(Duration d, void (TcpClientSocket::*fn)()) {
  std::weak_ptr<TcpClientSocket> weak = weak_from_this();
  return loop_->addTimer(d, [weak, fn] {
    if (auto self = weak.lock()) ((*self).*fn)();
  });
}

void TcpClientSocket::onConnectTimeout() {
  // This timer has fired, so its id is cleared before finish() would try to cancel it.
  connectTimer_ = 0;
  fail({SocketError::ConnectTimeout, ETIMEDOUT, "connect timed out"});
}

void TcpClientSocket::onReadTimeout() {
  readTimer_ = 0;
  if (state_ != State::Connected) return;
  auto self = shared_from_this();
  if (fd_ >= 0) {
    bool closed = false;
    fillReadBuffer(closed);  // take what the system holds before giving up
    if (state_ != State::Connected) return;
    const std::size_t before = reads_.size();
    pumpReads(closed);
    if (state_ != State::Connected || reads_.size() < before) return;  // it was whole after all
  }
  // An incomplete reply is still handed over, so the delegate sees the partial data first and the
  // timeout error after it.
  if (!reads_.empty() && !readBuffer_.empty()) {
    std::vector<std::uint8_t> got;
    got.swap(readBuffer_);
    const long tag = reads_.front().tag;
    reads_.pop_front();
    if (delegate_) delegate_->socketDidReadData(*this, got, tag);
  }
  fail({SocketError::ReadTimeout, ETIMEDOUT, "read timed out"});
}

// Measures silence after the first byte; before that only the read timeout runs. With a gap of 50
// ms, 10 bytes at 0 ms and 5 more at 30 ms, the size goes from 10 to 15, the timer restarts and
// the gap ends at 80 ms.
void TcpClientSocket::armGapTimer() {
  if (reads_.empty() || reads_.front().gap <= Duration::zero() || readBuffer_.empty()) return;
  if (gapTimer_ && readBuffer_.size() == gapSeen_) return;  // no new byte since it was armed
  cancelGapTimer();
  gapSeen_ = readBuffer_.size();
  gapTimer_ = addTimer(reads_.front().gap, &TcpClientSocket::onGapTimeout);
}

void TcpClientSocket::cancelGapTimer() {
  if (gapTimer_) loop_->cancelTimer(gapTimer_);
  gapTimer_ = 0;
  gapSeen_ = 0;
}

void TcpClientSocket::onGapTimeout() {
  gapTimer_ = 0;
  if (state_ != State::Connected || reads_.empty()) return;
  auto self = shared_from_this();
  bool closed = false;
  if (fd_ >= 0) fillReadBuffer(closed);  // bytes the system holds count as arrived
  if (state_ != State::Connected) return;
  // An unchanged size proves the silence. If bytes came in just now, gapOver stays false and
  // pumpReads starts a new gap should the read still be unfinished.
  if (readBuffer_.size() == gapSeen_) reads_.front().gapOver = true;
  if (closed) peerClosed_ = true;
  pumpReads(peerClosed_);
}

void TcpClientSocket::onWriteTimeout() {
  writeTimer_ = 0;
  fail({SocketError::WriteTimeout, ETIMEDOUT, "write timed out"});
}

}  // namespace platform
