// A run loop per thread: posted work, one-shot and repeating timers and
// file-descriptor sources, pumped by run()/runFor()/runUntil(). Runs nest: a
// callback may call runFor() on its own loop (a wait that keeps the loop
// turning). The main thread's loop is RunLoop::main(), which is also the main
// queue. All waiting goes through platform::clock().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace platform {

using TimerId = uint64_t;   // 0 is never a valid id
using SourceId = uint64_t;  // 0 is never a valid id

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  // The calling thread's loop (created on first use). On the main thread it
  // is main().
  static RunLoop& current();
  // The main thread's loop (the thread that runs the program's main()).
  static RunLoop& main();
  // Shared handle of the calling thread's loop: keeps the loop object alive
  // after its thread ended (work posted then is dropped, never run).
  static std::shared_ptr<RunLoop> currentShared();

  // --- Thread-safe: may be called from any thread ---------------------------
  // Queues fn to run on this loop's thread, in posting order.
  void post(std::function<void()> fn);
  // Runs fn once after delay, then, when repeat > 0, every repeat after that.
  TimerId addTimer(Duration delay, std::function<void()> fn, Duration repeat = Duration::zero());
  // Cancels a timer; a cancelled timer never fires again (also when cancelled
  // from inside its own callback). Returns false when it was not pending.
  bool cancelTimer(TimerId id);
  bool hasTimer(TimerId id) const;
  // Calls fn(fd, readable, writable) on this loop whenever fd is ready for
  // what was asked (level-triggered); a hang-up or error counts as readable.
  SourceId addFdSource(int fd, bool read, bool write,
                       std::function<void(int fd, bool readable, bool writable)> fn);
  bool removeFdSource(SourceId id);
  // Makes the innermost run of this loop return after the current callback.
  void stop();
  // Wakes the loop so it re-examines its state (e.g. after flags changed).
  void wakeUp();

  // --- Only on the loop's own thread -----------------------------------------
  // Pumps the loop for d (re-entrant). Under a virtual clock on the main
  // thread, idle time is skipped by moving the clock to the next due timer.
  void runFor(Duration d);
  // Pumps until done() holds (checked before the first step and after every
  // callback) or the clock reaches deadline. Returns done().
  bool runUntil(TimePoint deadline, const std::function<bool()>& done);
  // Pumps until stop().
  void run();
  // Runs whatever is due now (posted work, due timers, ready fds) without
  // waiting. Returns true when something ran.
  bool runOnce();

  bool isCurrent() const;
  // Number of pending posted items and timers (for tests).
  size_t pendingCount() const;
  // Drops all posted work, timers, fd sources and pending stop requests
  // (test fixtures: start and end each test with a clean main loop).
  void cancelAll();

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  struct Impl;
  // Construction token: loops are made only by current()/main().
  struct Private {
    explicit Private() = default;
  };
  explicit RunLoop(Private);

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the main thread. With waitUntilDone, blocks until it has run
// (runs it at once when called on the main thread); otherwise queues it.
void performOnMain(std::function<void()> fn, bool waitUntilDone);

// A cancellable timer object bound to one loop (the scheduled-timer idiom).
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Schedules fn on loop after interval; repeats every interval when repeats.
  static std::shared_ptr<Timer> scheduled(Duration interval, bool repeats,
                                          std::function<void()> fn,
                                          RunLoop& loop = RunLoop::current());
  void invalidate();        // thread-safe; idempotent
  bool isValid() const;
  void fire();              // runs the callback now (a one-shot timer is then invalid)
  Duration interval() const { return interval_; }
  ~Timer();

 private:
  Timer(std::shared_ptr<RunLoop> loop, Duration interval, bool repeats, std::function<void()> fn);
  std::shared_ptr<RunLoop> loop_;
  Duration interval_;
  bool repeats_;
  std::function<void()> fn_;
  std::atomic<TimerId> id_{0};
};

}  // namespace platform
