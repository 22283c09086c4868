// The one clock of the process. Every timer, run-loop run, condition-variable
// wait, sleep and socket time-out reads and waits through clock(), so tests can
// replace real time with virtual (ManualClock) or scaled (FastClock) time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <poll.h>

namespace platform {

using Duration = std::chrono::nanoseconds;

// Time points of the platform clock; only differences are meaningful.
struct ClockTag {
  using duration = Duration;
  using rep = Duration::rep;
  using period = Duration::period;
  using time_point = std::chrono::time_point<ClockTag, Duration>;
  static constexpr bool is_steady = true;
};
using TimePoint = ClockTag::time_point;

// A duration from seconds given as a floating-point number (time intervals).
constexpr Duration secondsF(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
// The largest deadline: "wait without a time-out".
constexpr TimePoint kForever = TimePoint::max();

// Deadline = now + d, saturating so huge durations never overflow.
TimePoint deadlineAfter(Duration d);

class Clock;
Clock& clock();
// True on the thread that runs the program's main() (the main run loop's thread).
bool isMainThread();

namespace detail {
// Waits without a deadline (the calling thread counts as idle meanwhile).
[[noreturn]] void sleepForever();
void waitForever(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk);
int pollForever(struct pollfd* fds, nfds_t nfds);
}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Waits without a deadline on threads other than the main one never touch
  // the clock object, so a test may replace or destroy its clock while pool
  // threads sit idle in them. On the main thread a virtual clock sees them:
  // the main thread drives virtual time while it waits.

  // Blocks the calling thread until the clock reaches t.
  void sleepUntil(TimePoint t) {
    if (t == kForever && !isMainThread()) detail::sleepForever();
    doSleepUntil(t);
  }
  void sleepFor(Duration d) { sleepUntil(deadlineAfter(d)); }

  // Waits on cv (lk must hold its mutex, as with std::condition_variable_any)
  // until notified or until the clock reaches deadline. Returns false when the
  // deadline has passed, true when woken earlier (possibly spuriously).
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 TimePoint deadline) {
    if (deadline == kForever && !isMainThread()) {
      detail::waitForever(cv, lk);
      return true;
    }
    return doWaitUntil(cv, lk, deadline);
  }

  // Waits until pred() holds or the deadline passes; returns pred(). pred is
  // evaluated with lk held. Prefer this form: on a virtual clock it lets the
  // main thread see a change before it moves time on.
  template <class Pred>
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 TimePoint deadline, Pred pred) {
    if (deadline == kForever && !isMainThread()) {
      while (!pred()) detail::waitForever(cv, lk);
      return true;
    }
    return doWaitUntilPred(cv, lk, deadline, std::function<bool()>(std::move(pred)));
  }
  template <class Pred>
  bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Duration d,
               Pred pred) {
    return waitUntil(cv, lk, deadlineAfter(d), std::move(pred));
  }
  // Untimed wait until pred() holds.
  template <class Pred>
  void wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Pred pred) {
    waitUntil(cv, lk, kForever, std::move(pred));
  }

  // poll(2) on fds until one is ready or the clock reaches deadline (socket
  // time-outs). Returns what poll returns: > 0 ready, 0 time-out, -1 error.
  int poll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) {
    if (deadline == kForever && !isMainThread()) return detail::pollForever(fds, nfds);
    return doPoll(fds, nfds, deadline);
  }

  // True for clocks whose time only moves when a test moves it (ManualClock).
  virtual bool isVirtual() const { return false; }
  // Virtual clocks: move time forward to t (never backwards). Others ignore it.
  virtual void advanceTo(TimePoint) {}
  // Virtual clocks: the earliest deadline a thread is blocked on, or kForever.
  virtual TimePoint nextWaiterDeadline() const { return kForever; }
  // Virtual clocks: wait (bounded, real time) until no platform work is
  // pending or running on other threads, so time moves on only when they are idle.
  virtual void settle() {}
  // Virtual clocks: the real time the main thread gives threads outside the
  // platform (peers on plain threads and sockets) before it moves time on.
  virtual std::chrono::milliseconds mainThreadGrace() const { return std::chrono::milliseconds(0); }

 protected:
  virtual void doSleepUntil(TimePoint t) = 0;
  virtual bool doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                           TimePoint deadline) = 0;
  virtual int doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) = 0;
  virtual bool doWaitUntilPred(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                               TimePoint deadline, const std::function<bool()>& pred) {
    // clock() again on every turn: a test may have replaced the clock while
    // this thread waited.
    while (!pred()) {
      if (!clock().doWaitUntil(cv, lk, deadline)) return pred();
    }
    return true;
  }
};

// Accounting of work on threads other than the main one, which lets a virtual
// clock move time on only when every platform thread is idle. Run loops,
// queues and the clock's waits call it; application code does not need to.
// Tracked threads are the pool's workers, detached threads (detachThread) and
// any thread while it runs a RunLoop.
//   - Work handed to another thread (posted to a loop that is waiting, queued
//     on a queue) counts as one unit from hand-over until that thread next
//     blocks on the clock or ends.
//   - A tracked thread that returns from a clock wait counts as one unit until
//     it blocks on the clock again or ends.
// A tracked thread that blocks outside the clock for long (a plain blocking
// read) keeps virtual time from moving until ManualClock's settle limit; call
// activity::park() before such a wait (and watch its descriptors, WatchInput).
namespace activity {
void add(int64_t n = 1);  // n units became pending (counted now)
void take(int64_t n);     // the calling thread carries n already-counted units
void park();              // the calling thread blocks: drop every unit it carries
void unpark();            // the calling thread runs again: carry one unit (tracked threads)
int64_t pending();        // units counted now
uint64_t epoch();         // changes whenever work is handed over, a tracked thread resumes or a watch ends
// Descriptors whose readiness is work about to start. A thread parked in a
// poll is woken by the kernel, not by the platform: from the moment one of its
// descriptors is ready until it runs again (and counts itself busy), nothing
// else shows that work. While a WatchInput lives, its descriptors count as
// pending work whenever they are ready for the events asked (or hung up), so
// a virtual clock waits for the thread that will serve them. The clock's
// polls on threads other than the main one watch their descriptors while they
// block; a peer served by threads the platform cannot see (a library's own)
// watches its sockets itself. Create the watch before the thread parks and end
// it after the thread has counted itself busy again.
class WatchInput {
 public:
  WatchInput(const struct pollfd* fds, nfds_t n);  // copies fd and events
  explicit WatchInput(int fd, short events = POLLIN);
  ~WatchInput();
  WatchInput(const WatchInput&) = delete;
  WatchInput& operator=(const WatchInput&) = delete;

  struct Entry;

 private:
  Entry* entry_;
};
bool inputReady();  // some watched descriptor is ready now
// Marks the calling thread as tracked while alive (RAII; nests).
class TrackThread {
 public:
  TrackThread();
  ~TrackThread();
  TrackThread(const TrackThread&) = delete;
  TrackThread& operator=(const TrackThread&) = delete;

 private:
  bool previous_;
};
}  // namespace activity

// The process-wide clock (a SystemClock unless a test installed another).
Clock& clock();
// Installs c as the process-wide clock (nullptr: the system clock again).
// The caller keeps c alive while it is installed.
void setClock(Clock* c);

// Real monotonic time.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  static SystemClock& instance();

 protected:
  void doSleepUntil(TimePoint t) override;
  bool doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                   TimePoint deadline) override;
  int doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) override;
};

// Real time running `scale` times faster: a 30 s time-out passes in 30 ms at
// scale 1000. For threaded stacks whose peers run on real threads.
class FastClock final : public Clock {
 public:
  explicit FastClock(double scale);
  TimePoint now() const override;

 protected:
  void doSleepUntil(TimePoint t) override;
  bool doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                   TimePoint deadline) override;
  int doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) override;

 private:
  std::chrono::steady_clock::time_point realFor(TimePoint t) const;
  double scale_;
  std::chrono::steady_clock::time_point realStart_;
  TimePoint start_;
};

// Virtual time for tests. Time moves only through advance()/advanceTo() and
// when the MAIN thread waits (RunLoop::runFor/runUntil on the main loop, sleeps,
// cv waits and polls on the main thread): once every other thread is idle
// (settle()), the main thread jumps to the next deadline - a timer of its
// loop or the deadline of a thread blocked on the clock - instead of sleeping.
// Threads other than the main one block in sleeps, cv waits and polls until
// time is moved past their deadline (or they are notified).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  // Wakes every thread still waiting on this clock (their waits end early, as
  // if woken spuriously) and waits for them to leave it.
  ~ManualClock() override;

  TimePoint now() const override;

  bool isVirtual() const override { return true; }
  void advanceTo(TimePoint t) override;
  void advance(Duration d) { advanceTo(now() + d); }
  TimePoint nextWaiterDeadline() const override;
  void settle() override;

  // Number of threads currently blocked on this clock (sleep, cv wait, poll)
  // with a deadline other than kForever.
  size_t waiterCount() const;
  // Blocks (real time, at most realTimeout) until at least n threads are
  // blocked on this clock with a deadline. Lets a test advance time only once
  // a worker is really waiting. Returns false on the real time-out.
  bool waitForWaiters(size_t n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

  struct Waiter;

 protected:
  void doSleepUntil(TimePoint t) override;
  bool doWaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                   TimePoint deadline) override;
  int doPoll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) override;
  bool doWaitUntilPred(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                       TimePoint deadline, const std::function<bool()>& pred) override;

 private:
  void addWaiterLocked(Waiter* w);
  void removeWaiterLocked(Waiter* w);
  void wakeLocked(Waiter* w);
  bool waitOnOtherThread(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                         TimePoint deadline);
  int pollOnOtherThread(struct pollfd* fds, nfds_t nfds, TimePoint deadline);
  // Moves time to the earlier of t and the next waiter deadline; the main
  // thread's way of letting time pass.
  void stepTowards(TimePoint t);
  bool quietNow() const;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // time moved or the waiter set changed
  std::atomic<int64_t> now_;
  Waiter* waiters_ = nullptr;        // intrusive list, guarded by mu_
  size_t waiterCount_ = 0;
  size_t woken_ = 0;                 // woken by an advance, not yet resumed
  bool closing_ = false;             // being destroyed: waits end at once
  std::atomic<int64_t> settleLimitMs_{1000};
  std::atomic<int64_t> mainGraceMs_{20};
  std::atomic<uint64_t> settledEpoch_{~uint64_t(0)};  // activity epoch at the last quiet settle

 public:
  // Before the main thread moves time on in a cv wait, a poll, or an idle
  // main loop that has fd sources, it waits this long in real time for the
  // signal or the descriptor (default 20 ms; 0: jump at once). Threads run by
  // the platform are waited for exactly (settle); this grace is for peers the
  // platform cannot see, such as a simulated server thread blocked in read().
  void setMainThreadGrace(std::chrono::milliseconds g) { mainGraceMs_ = g.count(); }
  std::chrono::milliseconds mainThreadGrace() const override {
    return std::chrono::milliseconds(mainGraceMs_.load());
  }

  // The longest real time settle() waits for other threads to go idle before
  // time moves on anyway (a thread busy outside the clock, e.g. blocked in a
  // plain read, would otherwise stall the test). Default 1 s.
  void setSettleLimit(std::chrono::milliseconds limit) { settleLimitMs_ = limit.count(); }
};

// Installs a clock for the lifetime of the object and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace platform
