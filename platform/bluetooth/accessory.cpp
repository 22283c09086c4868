/*
 * Tracks attached accessories and carries session bytes between a pluggable backend and stream
 * delegates. Backend reports are posted to the main run loop, where they change the accessory list
 * and then raise notifications. A session joins one channel to an input and an output stream that
 * share a single Core, lock and error. Channel signals and stream calls both end in evaluate(),
 * which queues whatever event the state calls for; deliver() later updates the status and calls
 * the delegate. A stream must be both opened and scheduled, in either order, before it reports
 * anything.
 */
#include "platform/bluetooth/accessory.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/settings.h"

namespace platform::ea {

// ---- Backend selection -------------------------------------------------------------

namespace {

// Placeholder used until a backend is set. Its null channel makes Session::create answer nullptr,
// so callers need no separate case for a platform without accessories.
class NoAccessories final : public Backend {
 public:
  void setEvents(std::weak_ptr<BackendEvents>) override {}
  std::vector<AccessoryInfo> connectedAccessories() override { return {}; }
  std::shared_ptr<Channel> openSession(unsigned, const std::string&) override { return nullptr; }
};

std::mutex gBackendMu;
std::shared_ptr<Backend> gBackend;

}  // namespace

std::shared_ptr<Backend> defaultBackend() {
  std::lock_guard lk(gBackendMu);
  if (!gBackend) gBackend = std::make_shared<NoAccessories>();
  return gBackend;
}

void setDefaultBackend(std::shared_ptr<Backend> backend) {
  {
    std::lock_guard lk(gBackendMu);
    gBackend = std::move(backend);
  }
  // Runs after gBackendMu is released, because useBackend(nullptr) calls defaultBackend(), which
  // takes that non-recursive mutex again and would deadlock. A null backend stored above is
  // replaced there by a new NoAccessories.
  AccessoryManager::sharedAccessoryManager().useBackend(nullptr);
}

std::vector<std::string> supportedExternalAccessoryProtocols() {
  auto& s = platform::settings();
  if (!s.contains(kSupportedProtocolsSetting))
    s.registerDefault(kSupportedProtocolsSetting, nlohmann::json::array({kDefaultDcReaderProtocol}));
  nlohmann::json v = s.get(kSupportedProtocolsSetting);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  // Entries that are not texts are skipped and the order is kept, so ["a", 5, "b"] gives "a", "b".
  // Order matters to callers that pick an entry by position.
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool Accessory::isConnected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

// ---- AccessoryManager --------------------------------------------------------------

struct AccessoryManager::Core : BackendEvents, std::enable_shared_from_this<Core> {
  mutable std::mutex mu;
  std::shared_ptr<Backend> backend;
  // Each report takes this number when the backend makes it, and its task compares it again on the
  // main loop. A report queued at 1 does nothing once useBackend() has raised the number to 2.
  std::uint64_t generation = 0;  // events of an earlier backend are dropped
  std::vector<AccessoryPtr> accessories;
  int registered = 0;

  // Adds the accessory unless listed; answers it when added.
  AccessoryPtr add(const AccessoryInfo& info) {
    // The caller holds mu. The duplicate check lets an accessory arrive both in a backend's
    // initial list and as a connect report: the second arrival answers nullptr and so raises no
    // notification.
    for (const auto& a : accessories)
      if (a->connectionID() == info.connectionID) return nullptr;
    auto a = std::make_shared<Accessory>(info);
    accessories.push_back(a);
    return a;
  }

  void accessoryConnected(const AccessoryInfo& info) override {
    std::uint64_t gen;
    {
      std::lock_guard lk(mu);
      gen = generation;
    }
    // The weak reference keeps a queued task from prolonging the Core's life, and info is copied
    // because the task outlives this call.
    RunLoop::main().post([weak = weak_from_this(), gen, info] {
      auto self = weak.lock();
      if (!self) return;
      AccessoryPtr added;
      bool notify;
      {
        std::lock_guard lk(self->mu);
        if (gen != self->generation) return;
        added = self->add(info);
        // Read when the task runs, so a client that registers after the report but before the task
        // still gets the notification.
        notify = self->registered > 0;
      }
      // Posted with mu released, since an observer may call connectedAccessories(), which locks
      // the same non-recursive mutex.
      if (added && notify)
        NotificationCenter::defaultCenter().post(kAccessoryDidConnectNotification, added);
    });
  }

  void accessoryDisconnected(unsigned connectionID) override {
    std::uint64_t gen;
    {
      std::lock_guard lk(mu);
      gen = generation;
    }
    RunLoop::main().post([weak = weak_from_this(), gen, connectionID] {
      auto self = weak.lock();
      if (!self) return;
      AccessoryPtr gone;
      bool notify;
      {
        std::lock_guard lk(self->mu);
        if (gen != self->generation) return;
        auto it = std::find_if(self->accessories.begin(), self->accessories.end(),
                               [&](const AccessoryPtr& a) { return a->connectionID() == connectionID; });
        // An unknown or already removed ID ends here, so a repeated disconnect report notifies
        // once at most.
        if (it == self->accessories.end()) return;
        gone = *it;
        self->accessories.erase(it);
        notify = self->registered > 0;
      }
      {
        std::lock_guard lk(gone->mu_);
        // Cleared before the notification goes out, so an observer that asks isConnected() gets
        // false. Sessions are not touched here; their streams learn of a loss through the
        // channel's failed() or ended().
        gone->connected_ = false;
      }
      if (notify) NotificationCenter::defaultCenter().post(kAccessoryDidDisconnectNotification, gone);
    });
  }
};

AccessoryManager& AccessoryManager::sharedAccessoryManager() {
  static AccessoryManager* manager = new AccessoryManager();  // lives for the process
  return *manager;
}

AccessoryManager::AccessoryManager() : core_(std::make_shared<Core>()) {}

void AccessoryManager::useBackend(std::shared_ptr<Backend> backend) {
  if (!backend) backend = defaultBackend();
  std::vector<AccessoryPtr> old;
  {
    std::lock_guard lk(core_->mu);
    // The generation, backend and list change under one lock, so a queued task sees either the old
    // set or the new one, never a mixture.
    ++core_->generation;
    core_->backend = backend;
    old.swap(core_->accessories);
  }
  for (const auto& a : old) {
    std::lock_guard lk(a->mu_);
    // Clients may still hold these entries; with the flag cleared, Session::create refuses them.
    a->connected_ = false;
  }
  // Called without mu, because a backend that reports from inside either call would lock it again.
  // Events are attached before the list is read, so an accessory arriving between the two is not
  // missed; add() drops it if it comes both ways.
  backend->setEvents(core_);
  auto infos = backend->connectedAccessories();
  std::lock_guard lk(core_->mu);
  for (const auto& info : infos) core_->add(info);
}

std::shared_ptr<Backend> AccessoryManager::backend() const {
  {
    std::lock_guard lk(core_->mu);
    if (core_->backend) return core_->backend;
  }
  // The lock above must be released first, as useBackend() takes it too.
  const_cast<AccessoryManager*>(this)->useBackend(nullptr);
  std::lock_guard lk(core_->mu);
  return core_->backend;
}

std::vector<AccessoryPtr> AccessoryManager::connectedAccessories() const {
  backend();  // attaches the default backend on first use
  std::lock_guard lk(core_->mu);
  return core_->accessories;
}

void AccessoryManager::registerForLocalNotifications() {
  backend();
  std::lock_guard lk(core_->mu);
  ++core_->registered;
}

void AccessoryManager::unregisterForLocalNotifications() {
  std::lock_guard lk(core_->mu);
  if (core_->registered > 0) --core_->registered;
}

// ---- Streams -----------------------------------------------------------------------

struct Stream::Core : ChannelListener, std::enable_shared_from_this<Stream::Core> {
  struct Side {
    Stream* stream = nullptr;
    StreamStatus status = StreamStatus::NotOpen;
    WeakRef<StreamDelegate> delegate;
    RunLoop* loop = nullptr;
    bool openReported = false;
    bool dataPending = false;   // a HasBytesAvailable / HasSpaceAvailable is queued
    bool spaceArmed = true;     // output: a write happened since the last space event
    bool errorReported = false;
    bool endReported = false;
  };

  // Recursive, so that a channel may signal its listener from inside a read() or write() made
  // while this lock is held.
  std::recursive_mutex mu;
  std::shared_ptr<Channel> channel;
  bool alive = true;  // the session exists
  Side in, out;
  OptionalError error;
  bool atEnd = false;  // the accessory ended the session

  Side& side(bool input) { return input ? in : out; }

  void queue(bool input, StreamEvent ev) {
    Side& s = side(input);
    s.loop->post([weak = weak_from_this(), input, ev] {
      if (auto self = weak.lock()) self->deliver(input, ev);
    });
  }

  // Queues the events the side's state calls for. mu held.
  void evaluate(bool input) {
    // The caller holds mu. The checks run in order of precedence: open report, error, then data or
    // space and end. The flags keep a repeated signal from queuing the same event twice.
    Side& s = side(input);
    if (!alive || !s.loop || s.status == StreamStatus::NotOpen || s.status == StreamStatus::Closed)
      return;
    if (!s.openReported) {
      // A channel whose opens() is false leaves the stream at Opening, and no later event passes
      // this point.
      if (s.status == StreamStatus::Opening && channel->opens()) {
        s.openReported = true;
        queue(input, StreamEvent::OpenCompleted);
      }
      return;  // the rest follows the open report
    }
    if (error) {
      if (!s.errorReported) {
        s.errorReported = true;
        queue(input, StreamEvent::ErrorOccurred);
      }
      return;
    }
    if (input) {
      // Unread bytes hold back the end report. If 10 bytes remain when the accessory ends the
      // session, HasBytesAvailable comes first, and EndEncountered is queued by the evaluate() in
      // the read that empties the channel.
      if (channel->bytesAvailable() > 0) {
        if (!s.dataPending) {
          s.dataPending = true;
          queue(true, StreamEvent::HasBytesAvailable);
        }
        return;
      }
      if (atEnd && !s.endReported) {
        s.endReported = true;
        queue(true, StreamEvent::EndEncountered);
      }
      return;
    }
    if (atEnd) {
      if (!s.endReported) {
        s.endReported = true;
        queue(false, StreamEvent::EndEncountered);
      }
      return;
    }
    // One space event per arming: the first follows open, and the next needs a write. A delegate
    // that gets the event and writes nothing is not called again for space.
    if (s.spaceArmed && !s.dataPending && channel->spaceAvailable() > 0) {
      s.dataPending = true;
      s.spaceArmed = false;
      queue(false, StreamEvent::HasSpaceAvailable);
    }
  }

  void deliver(bool input, StreamEvent ev) {
    Stream* stream;
    WeakRef<StreamDelegate> delegate;
    {
      std::lock_guard lk(mu);
      Side& s = side(input);
      // State is checked again because the stream may have been closed or unscheduled, or the
      // session destroyed, while the event was queued.
      if (!alive || !s.loop || s.status == StreamStatus::Closed) return;
      switch (ev) {
        case StreamEvent::OpenCompleted:
          if (s.status == StreamStatus::Opening) s.status = StreamStatus::Open;
          break;
        case StreamEvent::HasBytesAvailable:
        case StreamEvent::HasSpaceAvailable:
          // Cleared before the delegate runs, so a read or write inside the callback can queue the
          // next event.
          s.dataPending = false;
          if (error || (input && channel->bytesAvailable() == 0)) return;  // stale
          break;
        case StreamEvent::ErrorOccurred:
          s.status = StreamStatus::Error;
          break;
        case StreamEvent::EndEncountered:
          s.status = StreamStatus::AtEnd;
          break;
        default:
          break;
      }
      stream = s.stream;
      delegate = s.delegate;
    }
    // The delegate is called without mu, so a slow handler does not block channel threads that
    // signal through this Core.
    delegate.call([&](StreamDelegate& d) { d.streamHandleEvent(*stream, ev); });
    if (ev == StreamEvent::OpenCompleted) {
      std::lock_guard lk(mu);
      // Looks again now that the status is Open: bytes, an error or an end may already be waiting.
      // If the delegate destroyed the session, alive is false and nothing is queued.
      evaluate(input);
    }
  }

  void both() {
    evaluate(true);
    evaluate(false);
  }

  // ChannelListener (any thread)
  void bytesAvailable() override {
    std::lock_guard lk(mu);
    evaluate(true);
  }
  void spaceAvailable() override {
    std::lock_guard lk(mu);
    evaluate(false);
  }
  void failed(const Error& e) override {
    std::lock_guard lk(mu);
    // The first error is kept; both streams answer it from streamError().
    if (!error) error = e;
    both();
  }
  void ended() override {
    std::lock_guard lk(mu);
    atEnd = true;
    both();
  }
};

void Stream::open() {
  std::lock_guard lk(core_->mu);
  auto& s = core_->side(input_);
  // Opens once only: a closed stream cannot be reopened.
  if (s.status != StreamStatus::NotOpen) return;
  s.status = StreamStatus::Opening;
  core_->evaluate(input_);
}

void Stream::close() {
  std::lock_guard lk(core_->mu);
  core_->side(input_).status = StreamStatus::Closed;
}

void Stream::setDelegate(StreamDelegate* delegate) {
  std::lock_guard lk(core_->mu);
  core_->side(input_).delegate = WeakRef<StreamDelegate>(delegate);
}

StreamDelegate* Stream::delegate() const {
  std::lock_guard lk(core_->mu);
  return core_->side(input_).delegate.get();
}

void Stream::scheduleInRunLoop(RunLoop& loop) {
  std::lock_guard lk(core_->mu);
  core_->side(input_).loop = &loop;
  core_->evaluate(input_);
}

void Stream::removeFromRunLoop(RunLoop& loop) {
  std::lock_guard lk(core_->mu);
  auto& s = core_->side(input_);
  if (s.loop == &loop) s.loop = nullptr;
}

StreamStatus Stream::streamStatus() const {
  std::lock_guard lk(core_->mu);
  return core_->side(input_).status;
}

OptionalError Stream::streamError() const {
  std::lock_guard lk(core_->mu);
  return core_->error;
}

long InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  std::lock_guard lk(core_->mu);
  auto& s = core_->in;
  if (core_->error || s.status == StreamStatus::Error) return -1;
  // AtEnd is accepted, so reading after the end gives what the channel still returns instead of
  // -1. Opening is refused: reads work only once OpenCompleted has been delivered.
  if (s.status != StreamStatus::Open && s.status != StreamStatus::AtEnd) return -1;
  if (!buffer || maxLength == 0) return 0;
  std::size_t n = core_->channel->read(buffer, maxLength);
  core_->evaluate(true);  // more left: another HasBytesAvailable follows
  return static_cast<long>(n);
}

bool InputStream::hasBytesAvailable() const {
  std::lock_guard lk(core_->mu);
  return core_->in.status == StreamStatus::Open && !core_->error &&
         core_->channel->bytesAvailable() > 0;
}

long OutputStream::write(const std::uint8_t* data, std::size_t length) {
  std::lock_guard lk(core_->mu);
  auto& s = core_->out;
  if (core_->error || s.status != StreamStatus::Open) return -1;
  if (core_->atEnd) return -1;
  if (!data || length == 0) return 0;
  long n = core_->channel->write(data, length);
  if (n < 0) return -1;
  // Armed even when the channel took 0 bytes, so a blocked writer hears when room returns. If 20
  // of 100 bytes were taken, the caller keeps the other 80 and sends them on the next
  // HasSpaceAvailable.
  s.spaceArmed = true;
  core_->evaluate(false);
  return n;
}

bool OutputStream::hasSpaceAvailable() const {
  std::lock_guard lk(core_->mu);
  return core_->out.status == StreamStatus::Open && !core_->error && !core_->atEnd &&
         core_->channel->spaceAvailable() > 0;
}

// ---- Session -----------------------------------------------------------------------

std::shared_ptr<Session> Session::create(const AccessoryPtr& accessory, const std::string& protocol) {
  if (!accessory || !accessory->isConnected()) return nullptr;
  const auto& protocols = accessory->protocolStrings();
  if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end()) {
    logWarn("accessory: session refused, " + accessory->name() + " does not speak " + protocol);
    return nullptr;
  }
  auto backend = AccessoryManager::sharedAccessoryManager().backend();
  auto channel = backend->openSession(accessory->connectionID(), protocol);
  if (!channel) return nullptr;
  std::shared_ptr<Session> session(new Session());
  session->accessory_ = accessory;
  session->protocol_ = protocol;
  session->core_ = std::make_shared<Stream::Core>();
  session->core_->channel = channel;
  session->input_ = std::make_unique<InputStream>(session->core_);
  session->output_ = std::make_unique<OutputStream>(session->core_);
  session->core_->in.stream = session->input_.get();
  session->core_->out.stream = session->output_.get();
  // Attached last, because signals may arrive from any thread at once and need the channel and
  // both stream pointers in place.
  channel->setListener(session->core_);
  return session;
}

Session::~Session() {
  if (!core_) return;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lk(core_->mu);
    // Stops later evaluations and deliveries before the channel is closed, so an ended() caused by
    // close() queues nothing. The close itself runs outside the lock.
    core_->alive = false;
    channel = core_->channel;
  }
  if (channel) channel->close();
}

}  // namespace platform::ea
