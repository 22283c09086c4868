// The one clock of the process. Every timer, run-loop run, condition-variable
// wait, sleep and socket time-out reads and waits through clock(), so tests can
// replace real time with virtual (ManualClock) or scaled (FastClock) time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Blocks the calling thread until the clock reaches t.
  virtual void sleepUntil(TimePoint t) = 0;
  void sleepFor(Duration d) { sleepUntil(deadlineAfter(d)); }

  // Waits on cv (lk must hold its mutex, as with std::condition_variable_any)
  // until notified or until the clock reaches deadline. Returns false when the
  // deadline has passed, true when woken earlier (possibly spuriously).
  virtual bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                         TimePoint deadline) = 0;

  // Waits until pred() holds or the deadline passes; returns pred().
  template <class Pred>
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 TimePoint deadline, Pred pred) {
    while (!pred()) {
      if (!waitUntil(cv, lk, deadline)) return pred();
    }
    return true;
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

  // poll(2) on fds until one is ready or the clock reaches deadline.
  // Returns what poll returns: > 0 ready, 0 time-out, -1 error (errno set).
  virtual int poll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) = 0;

  // True for clocks whose time only moves when a test moves it (ManualClock).
  virtual bool isVirtual() const { return false; }
  // Virtual clocks: move time forward to t (never backwards). Others ignore it.
  virtual void advanceTo(TimePoint) {}
  // Virtual clocks: the earliest deadline a thread is blocked on, or kForever.
  virtual TimePoint nextWaiterDeadline() const { return kForever; }
  // Virtual clocks: let threads woken by the last advance resume (bounded
  // real-time wait), so their reactions are visible before time moves on.
  virtual void settle() {}
};

// True on the thread that runs the program's main() (the main run loop's thread).
bool isMainThread();

// The process-wide clock (a SystemClock unless a test installed another).
Clock& clock();
// Installs c as the process-wide clock (nullptr: the system clock again).
// The caller keeps c alive while it is installed.
void setClock(Clock* c);

// Real monotonic time.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleepUntil(TimePoint t) override;
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 TimePoint deadline) override;
  int poll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) override;
  using Clock::waitUntil;
  static SystemClock& instance();
};

// Real time running `scale` times faster: a 30 s time-out passes in 30 ms at
// scale 1000. For threaded stacks whose peers run on real threads.
class FastClock final : public Clock {
 public:
  explicit FastClock(double scale);
  TimePoint now() const override;
  void sleepUntil(TimePoint t) override;
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 TimePoint deadline) override;
  int poll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) override;
  using Clock::waitUntil;

 private:
  std::chrono::steady_clock::time_point realFor(TimePoint t) const;
  double scale_;
  std::chrono::steady_clock::time_point realStart_;
  TimePoint start_;
};

// Virtual time for tests. Time moves only through advance()/advanceTo(), and
// through RunLoop::runFor/runUntil and sleeps/waits on the MAIN thread, which
// jump from one due deadline to the next instead of sleeping. Threads other
// than the main one block in sleeps, cv waits and polls until time is moved
// past their deadline (or they are notified).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  ~ManualClock() override;

  TimePoint now() const override;
  void sleepUntil(TimePoint t) override;
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 TimePoint deadline) override;
  int poll(struct pollfd* fds, nfds_t nfds, TimePoint deadline) override;
  using Clock::waitUntil;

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

 private:
  void addWaiterLocked(Waiter* w);
  void removeWaiterLocked(Waiter* w);
  bool waitOnOtherThread(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                         TimePoint deadline);
  int pollOnOtherThread(struct pollfd* fds, nfds_t nfds, TimePoint deadline);
  // Moves time to the earlier of t and the next waiter deadline, lets woken
  // threads resume; the main thread's way of letting time pass.
  void stepTowards(TimePoint t);

  mutable std::mutex mu_;
  std::condition_variable changed_;  // time moved or the waiter set changed
  std::atomic<int64_t> now_;
  Waiter* waiters_ = nullptr;        // intrusive list, guarded by mu_
  size_t waiterCount_ = 0;
  size_t woken_ = 0;                 // woken by an advance, not yet resumed
  std::chrono::milliseconds mainGrace_{50};

 public:
  // Main thread only: how long (real time) a cv wait or poll on the main
  // thread waits for another thread before it moves virtual time on.
  void setMainThreadGrace(std::chrono::milliseconds g) { mainGrace_ = g; }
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
