#include "platform/run_loop.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/log.h"

namespace platform {

struct RunLoop::Impl {
  struct TimerEntry {
    TimePoint due;
    Duration repeat;
    std::shared_ptr<std::function<void()>> fn;
  };
  struct Source {
    int fd;
    bool read, write;
    std::shared_ptr<std::function<void(int, bool, bool)>> fn;
  };

  long ownerTid = 0;
  int wakeFd = -1;
  mutable std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::map<TimerId, TimerEntry> timers;
  std::set<std::pair<TimePoint, TimerId>> schedule;  // due order; equal due: creation order
  std::map<SourceId, Source> sources;
  uint64_t nextId = 1;
  std::atomic<int> stopRequests{0};
  int depth = 0;  // nesting of runs (owner thread only)
  // Activity accounting (loops other than the main one): while the owner
  // thread is blocked in the loop's idle wait, a change handed to the loop
  // counts as pending work until the thread has woken and looked at it.
  bool counts = true;        // false for the main loop
  bool idleWaiting = false;  // guarded by mu
  int64_t signals = 0;       // units counted for this loop, guarded by mu

  // Caller holds mu.
  void signalLocked() {
    if (counts && idleWaiting) {
      idleWaiting = false;
      ++signals;
      activity::add(1);
    }
  }

  void drainWake() {
    // One read takes the eventfd's whole count (it is not a semaphore).
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wakeFd, &v, sizeof v);
  }
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }
  TimePoint nextDue() const {
    std::lock_guard<std::mutex> g(mu);
    return schedule.empty() ? kForever : schedule.begin()->first;
  }
  bool hasPosted() const {
    std::lock_guard<std::mutex> g(mu);
    return !posted.empty();
  }
  // Before blocking: false when there is already something to look at.
  bool enterIdle() {
    std::lock_guard<std::mutex> g(mu);
    if (!posted.empty() || signals > 0) return false;
    idleWaiting = true;
    return true;
  }
  // After blocking: carry what was handed over meanwhile.
  void leaveIdle() {
    int64_t n;
    {
      std::lock_guard<std::mutex> g(mu);
      idleWaiting = false;
      n = signals;
      signals = 0;
    }
    activity::take(n);
  }
  std::vector<struct pollfd> pollSet(bool withWake, std::vector<SourceId>* ids = nullptr) const {
    std::vector<struct pollfd> fds;
    std::lock_guard<std::mutex> g(mu);
    for (auto& [id, s] : sources) {
      short ev = 0;
      if (s.read) ev |= POLLIN;
      if (s.write) ev |= POLLOUT;
      fds.push_back({s.fd, ev, 0});
      if (ids) ids->push_back(id);
    }
    if (withWake) fds.push_back({wakeFd, POLLIN, 0});
    return fds;
  }
};

namespace {

void runGuarded(const std::function<void()>& fn) { runLoggingExceptions(fn, "run loop"); }

// Stops the current round early when the caller's condition holds or stop() came.
struct RoundControl {
  RunLoop::Impl& impl;
  const std::function<bool()>* done;
  bool shouldEnd() const {
    return impl.stopRequests.load() > 0 || (done && *done && (*done)());
  }
};

// Runs one round of what is ready now: the posted work queued at the start of
// the round (one item at a time, so a nested run continues in order), then
// the due timers, then ready fd sources. Returns true when anything ran.
bool runRound(RunLoop::Impl& impl, const RoundControl& ctl) {
  bool ran = false;
  size_t n;
  {
    std::lock_guard<std::mutex> g(impl.mu);
    n = impl.posted.size();
  }
  for (size_t i = 0; i < n; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(impl.mu);
      if (impl.posted.empty()) break;
      fn = std::move(impl.posted.front());
      impl.posted.pop_front();
    }
    runGuarded(fn);
    ran = true;
    if (ctl.shouldEnd()) return true;
  }

  TimePoint now = clock().now();
  std::vector<TimerId> due;
  {
    std::lock_guard<std::mutex> g(impl.mu);
    for (auto& [t, id] : impl.schedule) {
      if (t > now) break;
      due.push_back(id);
    }
  }
  for (TimerId id : due) {
    std::shared_ptr<std::function<void()>> fn;
    {
      std::lock_guard<std::mutex> g(impl.mu);
      auto it = impl.timers.find(id);
      if (it == impl.timers.end() || it->second.due > now) continue;  // cancelled meanwhile
      auto& e = it->second;
      fn = e.fn;
      impl.schedule.erase({e.due, id});
      if (e.repeat > Duration::zero()) {
        // Next tick on the original grid; ticks missed while the loop was
        // busy are skipped, not fired in a burst.
        do e.due += e.repeat;
        while (e.due <= now);
        impl.schedule.insert({e.due, id});
      } else {
        impl.timers.erase(it);
      }
    }
    runGuarded(*fn);
    ran = true;
    if (ctl.shouldEnd()) return true;
  }

  std::vector<SourceId> ids;
  auto fds = impl.pollSet(false, &ids);
  if (!fds.empty()) {
    int r;
    do r = ::poll(fds.data(), fds.size(), 0);
    while (r < 0 && errno == EINTR);
    for (size_t i = 0; r > 0 && i < fds.size(); ++i) {
      const struct pollfd& p = fds[i];
      if (!p.revents) continue;
      std::shared_ptr<std::function<void(int, bool, bool)>> fn;
      bool readable = false, writable = false;
      {
        std::lock_guard<std::mutex> g(impl.mu);
        auto it = impl.sources.find(ids[i]);
        if (it == impl.sources.end()) continue;  // removed meanwhile
        const auto& s = it->second;
        fn = s.fn;
        // A hang-up or error is reported as the readiness the source asked for,
        // so its owner reads or writes and sees the failure.
        bool failed = p.revents & (POLLHUP | POLLERR | POLLNVAL);
        readable = s.read && ((p.revents & POLLIN) || failed);
        writable = s.write && ((p.revents & POLLOUT) || failed);
        if (p.revents & POLLNVAL) {
          // Not an open descriptor: it can never become usable, and keeping it
          // would report it on every turn. Tell the owner once and drop it.
          impl.sources.erase(it);
        }
      }
      if (p.revents & POLLNVAL) logWarn(stringPrintf("run loop: fd %d is not open; source removed", p.fd));
      if (!readable && !writable) continue;
      int fd = p.fd;
      runGuarded([&] { (*fn)(fd, readable, writable); });
      ran = true;
      if (ctl.shouldEnd()) return true;
    }
  }
  return ran;
}

// Waits until something may be ready, or until the clock reaches `until`.
void waitIdle(RunLoop::Impl& impl, TimePoint until) {
  if (impl.hasPosted()) return;
  Clock& c = clock();
  // A timer the loop's own thread set for now is due without any wake.
  if (impl.nextDue() <= c.now()) return;
  if (c.isVirtual() && !impl.counts) {
    // The main loop drives virtual time: when nothing is ready and every other
    // thread is idle, jump to the next deadline of this loop or of any thread
    // blocked on the clock.
    auto fds = impl.pollSet(true);
    auto ready = [&] {
      int r;
      do r = ::poll(fds.data(), fds.size(), 0);
      while (r < 0 && errno == EINTR);
      return r > 0;
    };
    if (ready()) {
      impl.drainWake();
      return;
    }
    if (fds.size() > 1 && c.mainThreadGrace().count() > 0) {
      // fd sources may be fed by peers the platform cannot see: give them a
      // moment of real time before time jumps.
      int r;
      do r = ::poll(fds.data(), fds.size(), static_cast<int>(c.mainThreadGrace().count()));
      while (r < 0 && errno == EINTR);
      if (r > 0) {
        impl.drainWake();
        return;
      }
    }
    c.settle();
    if (impl.hasPosted() || ready()) {
      impl.drainWake();
      return;
    }
    TimePoint target = std::min({until, impl.nextDue(), c.nextWaiterDeadline()});
    int r;
    if (target == kForever) {
      // Nothing will ever be due: wait for another thread or an fd.
      do r = ::poll(fds.data(), fds.size(), -1);
      while (r < 0 && errno == EINTR);
      impl.drainWake();
      return;
    }
    c.advanceTo(target);
    c.settle();
    return;
  }
  if (!impl.enterIdle()) return;
  TimePoint target = std::min(until, impl.nextDue());
  auto fds = impl.pollSet(true);
  c.poll(fds.data(), fds.size(), target);
  impl.leaveIdle();
  impl.drainWake();
}

long currentTid() {
  thread_local const long tid = ::syscall(SYS_gettid);
  return tid;
}

// Wakes the loop for work another thread handed it. The owner thread needs
// no wake for its own: it is running, not waiting, and looks at posted work,
// timers and sources before it next waits (a write and a read of the wake
// descriptor saved per post).
void wakeUnlessOwner(RunLoop::Impl& impl) {
  if (impl.ownerTid != currentTid()) impl.wake();
}

std::shared_ptr<RunLoop> makeLoop() { return std::make_shared<RunLoop>(RunLoop::Private{}); }

}  // namespace

RunLoop::RunLoop(Private) : impl_(std::make_unique<Impl>()) {
  impl_->ownerTid = currentTid();
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunLoop::~RunLoop() {
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

RunLoop& RunLoop::main() {
  // Created for the main thread and never destroyed: other threads may still
  // post to it while the process exits.
  static std::shared_ptr<RunLoop>* loop = [] {
    auto* p = new std::shared_ptr<RunLoop>(makeLoop());
    (*p)->impl_->ownerTid = ::getpid();
    (*p)->impl_->counts = false;
    return p;
  }();
  return **loop;
}

std::shared_ptr<RunLoop> RunLoop::currentShared() {
  if (isMainThread()) return main().shared_from_this();
  thread_local std::shared_ptr<RunLoop> loop = makeLoop();
  return loop;
}

RunLoop& RunLoop::current() {
  if (isMainThread()) return main();
  return *currentShared();
}

bool RunLoop::isCurrent() const { return impl_->ownerTid == currentTid(); }

void RunLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->posted.push_back(std::move(fn));
    impl_->signalLocked();
  }
  wakeUnlessOwner(*impl_);
}

TimerId RunLoop::addTimer(Duration delay, std::function<void()> fn, Duration repeat) {
  TimePoint due = deadlineAfter(delay);
  TimerId id;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    id = impl_->nextId++;
    impl_->timers[id] = {due, repeat, std::make_shared<std::function<void()>>(std::move(fn))};
    impl_->schedule.insert({due, id});
    impl_->signalLocked();
  }
  wakeUnlessOwner(*impl_);
  return id;
}

bool RunLoop::cancelTimer(TimerId id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return false;
  impl_->schedule.erase({it->second.due, id});
  impl_->timers.erase(it);
  return true;
}

bool RunLoop::hasTimer(TimerId id) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->timers.count(id) != 0;
}

SourceId RunLoop::addFdSource(int fd, bool read, bool write,
                              std::function<void(int, bool, bool)> fn) {
  SourceId id;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    id = impl_->nextId++;
    impl_->sources[id] = {fd, read, write,
                          std::make_shared<std::function<void(int, bool, bool)>>(std::move(fn))};
    impl_->signalLocked();
  }
  wakeUnlessOwner(*impl_);
  return id;
}

bool RunLoop::removeFdSource(SourceId id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->sources.erase(id) != 0;
}

void RunLoop::stop() {
  impl_->stopRequests.fetch_add(1);
  wakeUp();
}

void RunLoop::wakeUp() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->signalLocked();
  }
  impl_->wake();
}

size_t RunLoop::pendingCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->posted.size() + impl_->timers.size();
}

void RunLoop::cancelAll() {
  std::deque<std::function<void()>> posted;
  std::map<TimerId, Impl::TimerEntry> timers;
  std::map<SourceId, Impl::Source> sources;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    posted.swap(impl_->posted);
    timers.swap(impl_->timers);
    sources.swap(impl_->sources);
    impl_->schedule.clear();
  }
  impl_->stopRequests.store(0);
  // The callbacks are destroyed here, outside the lock.
}

bool RunLoop::runUntil(TimePoint deadline, const std::function<bool()>& done) {
  if (!isCurrent()) {
    logError("RunLoop::runUntil called from a thread that does not own the loop");
    return done ? done() : false;
  }
  Impl& impl = *impl_;
  RoundControl ctl{impl, &done};
  activity::TrackThread tracked;  // a thread running its loop is waited for
  ++impl.depth;
  for (;;) {
    if (done && done()) break;
    if (impl.stopRequests.load() > 0) {
      impl.stopRequests.fetch_sub(1);
      break;
    }
    bool ran = runRound(impl, ctl);
    if (ctl.shouldEnd()) continue;  // handled at the top
    if (clock().now() >= deadline) break;
    if (!ran) waitIdle(impl, deadline);
  }
  --impl.depth;
  return done ? done() : false;
}

void RunLoop::runFor(Duration d) { runUntil(deadlineAfter(d), nullptr); }

void RunLoop::run() { runUntil(kForever, nullptr); }

bool RunLoop::runOnce() {
  if (!isCurrent()) return false;
  RoundControl ctl{*impl_, nullptr};
  return runRound(*impl_, ctl);
}

void performOnMain(std::function<void()> fn, bool waitUntilDone) {
  if (!waitUntilDone) {
    RunLoop::main().post(std::move(fn));
    return;
  }
  if (isMainThread()) {
    fn();
    return;
  }
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  RunLoop::main().post([st, fn = std::move(fn)] {
    runGuarded(fn);
    std::lock_guard<std::mutex> g(st->mu);
    activity::add(1);  // the caller's wake-up: a virtual clock waits for it
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(st->mu);
  clock().wait(st->cv, lk, [&] { return st->done; });
  activity::take(1);
}

// ---------------------------------------------------------------------------
// Timer

Timer::Timer(std::shared_ptr<RunLoop> loop, Duration interval, bool repeats, std::function<void()> fn)
    : loop_(std::move(loop)), interval_(interval), repeats_(repeats), fn_(std::move(fn)) {}

Timer::~Timer() { invalidate(); }

std::shared_ptr<Timer> Timer::scheduled(Duration interval, bool repeats, std::function<void()> fn,
                                        RunLoop& loop) {
  std::shared_ptr<Timer> t(new Timer(loop.shared_from_this(), interval, repeats, std::move(fn)));
  std::weak_ptr<Timer> weak = t;
  // A repeating timer needs a positive period.
  Duration repeat = repeats ? std::max(interval, Duration(std::chrono::microseconds(100))) : Duration::zero();
  t->id_ = loop.addTimer(
      interval,
      [weak, repeats] {
        auto self = weak.lock();
        if (!self) return;
        if (!repeats) self->id_.store(0);
        if (self->fn_) self->fn_();
      },
      repeat);
  return t;
}

void Timer::invalidate() {
  TimerId id = id_.exchange(0);
  if (id) loop_->cancelTimer(id);
}

bool Timer::isValid() const { return id_.load() != 0; }

void Timer::fire() {
  if (!isValid()) return;
  if (!repeats_) invalidate();
  if (fn_) fn_();
}

}  // namespace platform
