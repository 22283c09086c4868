/*
 * Simulates an accessory together with the byte channel between it and the application. Bytes the
 * application writes wait in fromApp_ until take() moves them out, logs them and hands them to
 * onBytesFromApp; bytes the accessory sends pass through waiting_ into toApp_, where the
 * application reads them. Both buffers are bounded, and the channel's listener learns of changes
 * through events queued on the radio, not by direct calls. Accessory and channel each guard their
 * state with their own mutex, so the order in which the two are locked matters.
 */
#include "sim/radio/virtual_accessory.h"

#include "sim/radio/sim_channel.h"
#include "sim/radio/sim_radio.h"

namespace sim::radio {

VirtualAccessory::VirtualAccessory(AccessoryConfig config) : config_(std::move(config)) {}
VirtualAccessory::~VirtualAccessory() = default;

unsigned VirtualAccessory::connectionID() const {
  std::lock_guard lk(mu_);
  return connectionID_;
}

void VirtualAccessory::onSessionOpened(const std::string&) {}
void VirtualAccessory::onSessionClosed(const std::string&) {}

void VirtualAccessory::onBytesFromApp(const std::vector<std::uint8_t>& bytes) {
  BytesHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = handler_;
  }
  // Calling a copy keeps mu_ free while the handler runs, and lets the handler replace itself
  // through setBytesHandler without destroying the function being executed.
  if (handler) handler(*this, bytes);
}

void VirtualAccessory::setBytesHandler(BytesHandler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

bool VirtualAccessory::send(const std::vector<std::uint8_t>& bytes) {
  std::shared_ptr<SimChannel> ch;
  {
    std::lock_guard lk(mu_);
    ch = channel_;
  }
  return ch && ch->send(bytes);
}

std::size_t VirtualAccessory::take(std::size_t n) {
  std::shared_ptr<SimChannel> ch;
  {
    std::lock_guard lk(mu_);
    ch = channel_;
  }
  if (!ch) return 0;
  auto bytes = ch->take(n);
  if (bytes.empty()) return 0;
  {
    std::lock_guard lk(mu_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    // Past 1,048,576 bytes only the newest 524,288 stay. Cutting to half rather than to the limit
    // means the erase, which shifts the whole remainder, is not repeated on every later take.
    if (received_.size() > kReceivedLimit)
      received_.erase(received_.begin(), received_.end() - kReceivedLimit / 2);
  }
  onBytesFromApp(bytes);
  return bytes.size();
}

void VirtualAccessory::failStreams(const platform::ble::Error& error) {
  std::shared_ptr<SimChannel> ch;
  {
    std::lock_guard lk(mu_);
    ch = channel_;
  }
  if (ch) ch->fail(error);
}

void VirtualAccessory::endSession() {
  std::shared_ptr<SimChannel> ch;
  {
    std::lock_guard lk(mu_);
    ch = channel_;
  }
  if (ch) ch->end();
}

void VirtualAccessory::after(platform::Duration delay, std::function<void()> fn) {
  // Without a radio, fn is dropped and never runs.
  if (SimRadio* r = radio_.load()) r->later(delay, std::move(fn));
}

void VirtualAccessory::refuseNextSession() {
  std::lock_guard lk(mu_);
  refuseNext_ = true;
}

void VirtualAccessory::setOutputSpace(std::size_t bytes) {
  std::shared_ptr<SimChannel> ch;
  {
    std::lock_guard lk(mu_);
    config_.outputSpace = bytes;
    ch = channel_;
  }
  if (ch) ch->setOutputSpace(bytes);
}

bool VirtualAccessory::hasSession() const {
  std::lock_guard lk(mu_);
  // A failed or ended channel stays in channel_ until it is closed, so the pointer alone does not
  // prove an open session. This locks the accessory first and the channel second; taking them in
  // the opposite order elsewhere could deadlock.
  return channel_ && channel_->isOpen();
}

std::size_t VirtualAccessory::pendingOutput() const {
  std::lock_guard lk(mu_);
  return channel_ ? channel_->pendingOutput() : 0;
}

std::vector<std::uint8_t> VirtualAccessory::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

// ---- SimChannel ----------------------------------------------------------------------

SimChannel::SimChannel(std::weak_ptr<SimRadio> radio, std::weak_ptr<VirtualAccessory> accessory,
                       std::string protocol, std::size_t outputSpace, std::size_t inputCapacity,
                       bool autoTake)
    : radio_(std::move(radio)),
      accessory_(std::move(accessory)),
      protocol_(std::move(protocol)),
      outputSpace_(outputSpace),
      inputCapacity_(inputCapacity == 0 ? 1 : inputCapacity),
      autoTake_(autoTake) {}

void SimChannel::setListener(std::weak_ptr<platform::ea::ChannelListener> listener) {
  std::lock_guard lk(mu_);
  listener_ = std::move(listener);
}

void SimChannel::raise(Event event, platform::ble::Error error) {
  std::weak_ptr<platform::ea::ChannelListener> listener;
  {
    std::lock_guard lk(mu_);
    listener = listener_;
  }
  auto radio = radio_.lock();
  if (!radio) return;
  // The listener is held weakly and locked only at delivery, so one destroyed while the event is
  // queued is skipped and not kept alive by it.
  radio->later(Duration::zero(), [listener, event, error] {
    auto l = listener.lock();
    if (!l) return;
    switch (event) {
      case Event::Bytes: l->bytesAvailable(); break;
      case Event::Space: l->spaceAvailable(); break;
      case Event::Failed: l->failed(error); break;
      case Event::Ended: l->ended(); break;
    }
  });
}

// The caller must hold mu_. The constructor turns a capacity of 0 into 1, since with 0 nothing
// could ever leave waiting_.
void SimChannel::refill() {
  while (!waiting_.empty() && toApp_.size() < inputCapacity_) {
    toApp_.push_back(waiting_.front());
    waiting_.pop_front();
  }
}

std::size_t SimChannel::read(std::uint8_t* buffer, std::size_t max) {
  std::size_t n = 0;
  bool more;
  {
    std::lock_guard lk(mu_);
    while (n < max && !toApp_.empty()) {
      buffer[n++] = toApp_.front();
      toApp_.pop_front();
    }
    // Counting after the read and before the refill singles out newly arrived bytes. With capacity
    // 4 and 6 bytes sent, 4 are readable and 2 wait; reading 3 leaves 1, the refill makes it 3,
    // and a new Bytes event follows.
    std::size_t before = toApp_.size();
    refill();
    more = toApp_.size() > before;
  }
  if (more) raise(Event::Bytes);
  return n;
}

std::size_t SimChannel::bytesAvailable() const {
  std::lock_guard lk(mu_);
  return toApp_.size();
}

long SimChannel::write(const std::uint8_t* data, std::size_t size) {
  std::size_t n;
  {
    std::lock_guard lk(mu_);
    if (failed_ || ended_ || closed_) return -1;
    // The comparison prevents unsigned wrap-around when setOutputSpace has shrunk the limit below
    // what is already buffered. With a limit of 10 and 8 bytes held, writing 5 accepts 2; a full
    // buffer gives 0, while -1 is kept for a channel that is no longer open.
    std::size_t room = outputSpace_ > fromApp_.size() ? outputSpace_ - fromApp_.size() : 0;
    n = std::min(room, size);
    fromApp_.insert(fromApp_.end(), data, data + n);
  }
  if (n > 0 && autoTake_) {
    // The accessory takes what was written on the radio's next pass.
    std::weak_ptr<VirtualAccessory> acc = accessory_;
    if (auto radio = radio_.lock())
      radio->later(Duration::zero(), [acc] {
        if (auto a = acc.lock()) a->take();
      });
  }
  return static_cast<long>(n);
}

std::size_t SimChannel::spaceAvailable() const {
  std::lock_guard lk(mu_);
  if (failed_ || ended_ || closed_) return 0;
  return outputSpace_ > fromApp_.size() ? outputSpace_ - fromApp_.size() : 0;
}

void SimChannel::close() {
  std::shared_ptr<VirtualAccessory> acc;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    acc = accessory_.lock();
  }
  if (!acc) return;
  {
    // The channel's own lock is already released here, which keeps to the accessory-then-channel
    // order. The pointer is cleared only if it still refers to this channel, so closing an old one
    // leaves its successor in place.
    std::lock_guard lk(acc->mu_);
    if (acc->channel_.get() == this) acc->channel_.reset();
  }
  std::string protocol = protocol_;
  if (auto radio = radio_.lock())
    radio->later(Duration::zero(), [acc, protocol] { acc->onSessionClosed(protocol); });
}

bool SimChannel::send(const std::vector<std::uint8_t>& bytes) {
  {
    std::lock_guard lk(mu_);
    if (failed_ || ended_ || closed_) return false;
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    refill();
  }
  raise(Event::Bytes);
  return true;
}

std::vector<std::uint8_t> SimChannel::take(std::size_t n) {
  std::vector<std::uint8_t> out;
  bool hadNoRoom;
  {
    std::lock_guard lk(mu_);
    // Noted before draining, so that a writer facing a full buffer gets a Space event even when
    // this call removes nothing.
    hadNoRoom = fromApp_.size() >= outputSpace_;
    while (out.size() < n && !fromApp_.empty()) {
      out.push_back(fromApp_.front());
      fromApp_.pop_front();
    }
  }
  if (!out.empty() || hadNoRoom) raise(Event::Space);
  return out;
}

void SimChannel::setOutputSpace(std::size_t bytes) {
  {
    std::lock_guard lk(mu_);
    outputSpace_ = bytes;
  }
  raise(Event::Space);
}

void SimChannel::fail(const platform::ble::Error& error) {
  {
    std::lock_guard lk(mu_);
    // The flag is set before the event is raised, so writes are already refused when the listener
    // hears of the failure, and a repeated call raises nothing.
    if (failed_ || closed_) return;
    failed_ = true;
  }
  raise(Event::Failed, error);
}

void SimChannel::end() {
  {
    std::lock_guard lk(mu_);
    if (ended_ || closed_) return;
    ended_ = true;
  }
  raise(Event::Ended);
}

bool SimChannel::isOpen() const {
  std::lock_guard lk(mu_);
  return !closed_ && !failed_ && !ended_;
}

std::size_t SimChannel::pendingOutput() const {
  std::lock_guard lk(mu_);
  return fromApp_.size();
}

}  // namespace sim::radio
