#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <optional>
#include <vector>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<Clock*> gClock{nullptr};

// poll(2) with a real-time deadline (nullopt: no time-out), retried on EINTR.
int pollReal(struct pollfd* fds, nfds_t nfds, std::optional<Steady::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - Steady::now();
      if (left <= Steady::duration::zero()) {
        timeoutMs = 0;
      } else {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > 1000000 ? 1000000 : static_cast<int>(ms);
      }
    }
    int r = ::poll(fds, nfds, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && deadline && Steady::now() < *deadline) continue;  // capped wait
    return r;
  }
}

std::optional<Steady::time_point> realDeadline(TimePoint t, TimePoint now, double scale) {
  if (t == kForever) return std::nullopt;
  auto left = t - now;
  if (left <= Duration::zero()) return Steady::now();
  double realNs = static_cast<double>(left.count()) / scale;
  if (realNs > 1e17) return std::nullopt;  // years: treat as no time-out
  return Steady::now() + std::chrono::nanoseconds(static_cast<int64_t>(realNs));
}

}  // namespace

TimePoint deadlineAfter(Duration d) {
  TimePoint n = clock().now();
  if (d <= Duration::zero()) return n;
  if (d >= kForever - n) return kForever;
  return n + d;
}

bool isMainThread() {
  thread_local const bool main = ::syscall(SYS_gettid) == ::getpid();
  return main;
}

Clock& clock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : SystemClock::instance();
}

void setClock(Clock* c) { gClock.store(c, std::memory_order_release); }

ScopedClock::ScopedClock(Clock& c) : previous_(gClock.load()) { setClock(&c); }
ScopedClock::~ScopedClock() { setClock(previous_); }

// ---------------------------------------------------------------------------
// Activity accounting

namespace activity {
namespace {
std::atomic<int64_t> gUnits{0};
std::atomic<uint64_t> gEpoch{0};

void drop(int64_t k) { gUnits.fetch_sub(k, std::memory_order_acq_rel); }

// The units the calling thread carries; given back when the thread ends. The
// count itself is trivial, so it stays usable while other thread-local
// objects (a TrackThread of the thread's own) are destroyed in any order.
thread_local struct {
  int64_t n = 0;
} tHeld;
struct GiveBack {
  ~GiveBack() {
    if (tHeld.n) drop(std::exchange(tHeld.n, 0));
  }
};
thread_local GiveBack tGiveBack;
void carry(int64_t n) {
  [[maybe_unused]] GiveBack* ensure = &tGiveBack;  // constructed with the first unit carried
  tHeld.n += n;
}
thread_local bool tTracked = false;
}  // namespace

TrackThread::TrackThread() : previous_(tTracked) { tTracked = !isMainThread(); }
TrackThread::~TrackThread() {
  tTracked = previous_;
  if (!tTracked) park();
}

void add(int64_t n) {
  gUnits.fetch_add(n, std::memory_order_acq_rel);
  gEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void take(int64_t n) {
  if (n <= 0) return;
  // The main thread drives time and untracked threads are not waited for:
  // they carry nothing.
  if (!tTracked) drop(n);
  else carry(n);
}

void park() {
  if (tHeld.n) {
    int64_t k = tHeld.n;
    tHeld.n = 0;
    drop(k);
  }
}

void unpark() {
  if (!tTracked) return;
  add(1);
  carry(1);
}

int64_t pending() { return gUnits.load(std::memory_order_acquire); }
uint64_t epoch() { return gEpoch.load(std::memory_order_acquire); }

struct WatchInput::Entry {
  std::vector<struct pollfd> fds;
  Entry* next = nullptr;
  Entry* prev = nullptr;
};

namespace {
std::mutex gWatchMu;
WatchInput::Entry* gWatches = nullptr;  // guarded by gWatchMu

WatchInput::Entry* addWatch(std::vector<struct pollfd> fds) {
  auto* e = new WatchInput::Entry{std::move(fds)};
  std::lock_guard<std::mutex> g(gWatchMu);
  e->next = gWatches;
  if (gWatches) gWatches->prev = e;
  gWatches = e;
  return e;
}
}  // namespace

WatchInput::WatchInput(const struct pollfd* fds, nfds_t n)
    : entry_(addWatch(std::vector<struct pollfd>(fds, fds + n))) {}

WatchInput::WatchInput(int fd, short events)
    : entry_(addWatch({{fd, events, 0}})) {}

WatchInput::~WatchInput() {
  {
    std::lock_guard<std::mutex> g(gWatchMu);
    if (entry_->prev) entry_->prev->next = entry_->next;
    else gWatches = entry_->next;
    if (entry_->next) entry_->next->prev = entry_->prev;
  }
  // The watch may end because its thread resumed without counting itself
  // (an untracked thread): a settle in progress must look again.
  gEpoch.fetch_add(1, std::memory_order_acq_rel);
  delete entry_;
}

bool inputReady() {
  // Polled under the lock, so no watched descriptor is closed (and its number
  // reused) between the copy and the poll.
  std::lock_guard<std::mutex> g(gWatchMu);
  std::vector<struct pollfd> all;
  for (WatchInput::Entry* e = gWatches; e; e = e->next) all.insert(all.end(), e->fds.begin(), e->fds.end());
  if (all.empty()) return false;
  int r;
  do r = ::poll(all.data(), all.size(), 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  for (const auto& p : all) {
    // A descriptor that is not open never wakes anyone: not work.
    if (p.revents & (p.events | POLLHUP | POLLERR)) return true;
  }
  return false;
}
}  // namespace activity

namespace {
// Parks the calling thread for the duration of a wait on a real-time clock.
struct ParkScope {
  ParkScope() { activity::park(); }
  ~ParkScope() { activity::unpark(); }
};
}  // namespace

namespace detail {
void sleepForever() {
  activity::park();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
void waitForever(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk) {
  activity::park();
  cv.wait(lk);
  activity::unpark();
}
int pollForever(struct pollfd* fds, nfds_t nfds) {
  activity::WatchInput watch(fds, nfds);
  activity::park();
  int r = pollReal(fds, nfds, std::nullopt);
  activity::unpark();
  return r;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// SystemClock

SystemClock& SystemClock::instance() {
  static SystemClock* c = new SystemClock;
  return *c;
}

TimePoint SystemClock::now() const {
  return TimePoint(std::chrono::duration_cast<Duration>(Steady::now().time_since_epoch()));
}

namespace {
Steady::time_point toSteady(TimePoint t) {
  return Steady::time_point(std::chrono::duration_cast<Steady::duration>(t.time_since_epoch()));
}
}  // namespace

void SystemClock::doSleepUntil(TimePoint t) {
  ParkScope park;
  if (t == kForever) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_until(toSteady(t));
}

bool SystemClock::doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                              TimePoint deadline) {
  ParkScope park;
  if (deadline == kForever) {
    cv.wait(lk);
    return true;
  }
  return cv.wait_until(lk, toSteady(deadline)) == std::cv_status::no_timeout;
}

int SystemClock::doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) {
  ParkScope park;
  if (deadline == kForever) return pollReal(fds, nfds, std::nullopt);
  return pollReal(fds, nfds, toSteady(deadline));
}

// ---------------------------------------------------------------------------
// FastClock

FastClock::FastClock(double scale)
    : scale_(scale > 0 ? scale : 1), realStart_(Steady::now()), start_(TimePoint{} + std::chrono::hours(1)) {}

TimePoint FastClock::now() const {
  auto real = std::chrono::duration_cast<Duration>(Steady::now() - realStart_);
  return start_ + Duration(static_cast<int64_t>(static_cast<double>(real.count()) * scale_));
}

void FastClock::doSleepUntil(TimePoint t) {
  ParkScope park;
  auto real = realDeadline(t, now(), scale_);
  if (!real) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_until(*real);
}

bool FastClock::doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                            TimePoint deadline) {
  ParkScope park;
  auto real = realDeadline(deadline, now(), scale_);
  if (!real) {
    cv.wait(lk);
    return true;
  }
  cv.wait_until(lk, *real);
  return now() < deadline;
}

int FastClock::doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) {
  ParkScope park;
  return pollReal(fds, nfds, realDeadline(deadline, now(), scale_));
}

// ---------------------------------------------------------------------------
// ManualClock
//
// A thread that waits registers a Waiter (deadline + how to wake it) under
// mu_. advanceTo() moves time under mu_ and wakes every waiter whose deadline
// has passed while still holding mu_. A cv waiter checks the time and enters
// the cv wait without ever releasing mu_ in between (the cv unlocks both the
// caller's mutex and mu_ atomically with starting to wait), so no advance can
// slip between the check and the wait. A woken waiter counts as busy
// (activity::unpark) before it leaves the waiter list, so settle() never sees
// a gap between "woken" and "running".

struct ManualClock::Waiter {
  TimePoint deadline;
  std::condition_variable_any* cv = nullptr;
  int wakeFd = -1;
  bool woken = false;
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
};

namespace {
// Locks the caller's lock and the clock's mutex together, in that order.
struct DualLock {
  std::unique_lock<std::mutex>& user;
  std::mutex& clockMu;
  void lock() {
    user.lock();
    clockMu.lock();
  }
  void unlock() {
    clockMu.unlock();
    user.unlock();
  }
};

constexpr auto kMainSlice = std::chrono::milliseconds(1);
}  // namespace

ManualClock::ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

ManualClock::~ManualClock() {
  std::unique_lock<std::mutex> lk(mu_);
  closing_ = true;
  for (Waiter* w = waiters_; w; w = w->next) {
    wakeLocked(w);
  }
  changed_.wait_for(lk, std::chrono::seconds(10), [&] { return waiters_ == nullptr; });
}

TimePoint ManualClock::now() const { return TimePoint(Duration(now_.load(std::memory_order_acquire))); }

void ManualClock::addWaiterLocked(Waiter* w) {
  w->next = waiters_;
  if (waiters_) waiters_->prev = w;
  waiters_ = w;
  ++waiterCount_;
  changed_.notify_all();
}

// Marks a waiter woken (once) and rouses it, whether it waits on a
// condition variable or in poll() on its wake descriptor.
void ManualClock::wakeLocked(Waiter* w) {
  if (!w->woken) {
    w->woken = true;
    ++woken_;
  }
  if (w->cv) w->cv->notify_all();
  if (w->wakeFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w->wakeFd, &one, sizeof one);
  }
}

void ManualClock::removeWaiterLocked(Waiter* w) {
  if (w->prev) w->prev->next = w->next;
  else waiters_ = w->next;
  if (w->next) w->next->prev = w->prev;
  --waiterCount_;
  if (w->woken) --woken_;
  changed_.notify_all();
}

void ManualClock::advanceTo(TimePoint t) {
  std::lock_guard<std::mutex> g(mu_);
  if (t <= now()) return;
  now_.store(t.time_since_epoch().count(), std::memory_order_release);
  for (Waiter* w = waiters_; w; w = w->next) {
    if (!w->woken && w->deadline <= t) wakeLocked(w);
  }
  changed_.notify_all();
}

TimePoint ManualClock::nextWaiterDeadline() const {
  std::lock_guard<std::mutex> g(mu_);
  TimePoint best = kForever;
  for (Waiter* w = waiters_; w; w = w->next) {
    if (!w->woken && w->deadline < best) best = w->deadline;
  }
  return best;
}

size_t ManualClock::waiterCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiterCount_;
}

bool ManualClock::waitForWaiters(size_t n, std::chrono::milliseconds realTimeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait_for(lk, realTimeout, [&] { return waiterCount_ - woken_ >= n; });
}

bool ManualClock::quietNow() const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (woken_ != 0) return false;
  }
  // Counted work first, then ready descriptors: a thread that writes to a
  // parked peer and then parks itself shows in one or the other at every
  // moment, in this order.
  if (activity::pending() > 0) return false;
  return !activity::inputReady();
}

void ManualClock::settle() {
  // Fast path: quiet, and no work handed over nor tracked thread resumed since
  // the last settle (a main loop stepping through its own timers).
  const uint64_t start = activity::epoch();
  if (start == settledEpoch_.load() && quietNow() && activity::epoch() == start) return;
  // Quiet twice in a row, a moment apart, with nothing handed over, resumed or
  // unwatched from before the first look to after the second: a thread just
  // notified by another one has had the chance to count itself as running,
  // and no work moved between the counts and the descriptors while we looked.
  auto limit = Steady::now() + std::chrono::milliseconds(settleLimitMs_.load());
  uint64_t firstEpoch = 0;
  bool quietOnce = false;
  for (;;) {
    uint64_t e = activity::epoch();
    if (quietNow()) {
      if (quietOnce && activity::epoch() == firstEpoch) {
        settledEpoch_ = firstEpoch;
        return;
      }
      quietOnce = true;
      firstEpoch = e;
    } else {
      quietOnce = false;
    }
    if (Steady::now() >= limit) {
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        std::fprintf(stderr,
                     "ManualClock: platform threads still busy after the settle limit; moving "
                     "virtual time on anyway (a thread blocked outside the clock should call "
                     "activity::park() first)\n");
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(quietOnce ? 200 : 50));
  }
}

void ManualClock::stepTowards(TimePoint t) {
  settle();
  TimePoint next = std::min(t, nextWaiterDeadline());
  if (next == kForever) return;  // nothing anywhere will ever be due
  advanceTo(next);
  settle();
}

bool ManualClock::waitOnOtherThread(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                                    TimePoint deadline) {
  if (deadline == kForever) {
    activity::park();
    cv.wait(lk);
    activity::unpark();
    return true;
  }
  mu_.lock();
  if (now() >= deadline || closing_) {
    mu_.unlock();
    return closing_;
  }
  Waiter w;
  w.deadline = deadline;
  w.cv = &cv;
  addWaiterLocked(&w);
  activity::park();
  DualLock dual{lk, mu_};
  cv.wait(dual);  // unlocks mu_ and lk while waiting; holds both again after
  activity::unpark();
  removeWaiterLocked(&w);
  bool timedOut = now() >= deadline;
  mu_.unlock();
  return !timedOut;
}

bool ManualClock::doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                              TimePoint deadline) {
  if (!isMainThread()) return waitOnOtherThread(cv, lk, deadline);
  // The main thread drives virtual time: a short real wait for a signal, then
  // once the other threads are idle, time moves towards the deadline.
  if (now() >= deadline) return false;
  if (cv.wait_for(lk, std::max(kMainSlice, mainThreadGrace())) == std::cv_status::no_timeout) return true;
  lk.unlock();
  stepTowards(deadline);
  lk.lock();
  return now() < deadline;
}

bool ManualClock::doWaitUntilPred(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                                  TimePoint deadline, const std::function<bool()>& pred) {
  if (!isMainThread()) return Clock::doWaitUntilPred(cv, lk, deadline, pred);
  for (;;) {
    if (pred()) return true;
    if (now() >= deadline) return false;
    if (cv.wait_for(lk, std::max(kMainSlice, mainThreadGrace())) == std::cv_status::no_timeout) continue;
    lk.unlock();
    settle();
    lk.lock();
    if (pred()) return true;  // a reply that came while the others settled
    TimePoint next = std::min(deadline, nextWaiterDeadline());
    if (next == kForever) continue;  // nothing is due anywhere: keep waiting for a signal
    lk.unlock();
    advanceTo(next);
    lk.lock();
  }
}

void ManualClock::doSleepUntil(TimePoint t) {
  if (isMainThread()) {
    while (now() < t) {
      TimePoint before = now();
      stepTowards(t);
      if (now() == before) {
        // Nothing due anywhere (only possible for t == kForever): wait for
        // another thread to start waiting on the clock.
        std::this_thread::sleep_for(kMainSlice);
      }
    }
    return;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  while (waitOnOtherThread(cv, lk, t)) {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) break;
  }
}

int ManualClock::pollOnOtherThread(struct pollfd* fds, nfds_t nfds, TimePoint deadline) {
  if (deadline == kForever) return detail::pollForever(fds, nfds);
  std::vector<struct pollfd> all(fds, fds + nfds);
  Waiter w;
  w.deadline = deadline;
  w.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w.wakeFd < 0) return -1;
  all.push_back({w.wakeFd, POLLIN, 0});
  std::optional<activity::WatchInput> watch;
  watch.emplace(fds, nfds);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now() >= deadline || closing_) {
      ::close(w.wakeFd);
      return pollReal(fds, nfds, Steady::now());
    }
    addWaiterLocked(&w);
    activity::park();
  }
  int r = 0;
  for (;;) {
    bool closing;
    {
      std::lock_guard<std::mutex> g(mu_);
      closing = closing_;
    }
    if (now() >= deadline || closing) {
      r = 0;
      break;
    }
    for (auto& p : all) p.revents = 0;
    r = pollReal(all.data(), all.size(), std::nullopt);
    if (r < 0) break;
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents) ++ready;
    }
    if (ready) {
      r = ready;
      break;
    }
    uint64_t v;
    [[maybe_unused]] auto n = ::read(w.wakeFd, &v, sizeof v);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    activity::unpark();
    removeWaiterLocked(&w);
  }
  watch.reset();
  ::close(w.wakeFd);
  return r;
}

int ManualClock::doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) {
  if (!isMainThread()) return pollOnOtherThread(fds, nfds, deadline);
  for (;;) {
    int r = pollReal(fds, nfds, Steady::now() + std::max(kMainSlice, mainThreadGrace()));
    if (r != 0) return r;
    if (now() >= deadline) return 0;
    settle();
    r = pollReal(fds, nfds, Steady::now());
    if (r != 0) return r;
    TimePoint next = std::min(deadline, nextWaiterDeadline());
    if (next != kForever) advanceTo(next);
  }
}

}  // namespace platform
