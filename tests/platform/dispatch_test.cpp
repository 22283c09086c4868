#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/run_loop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Blocks the test (real time, bounded) until n tasks have checked in.
struct Latch {
  std::mutex m;
  std::condition_variable_any cv;
  int count = 0;
  void arrive() {
    std::lock_guard<std::mutex> g(m);
    ++count;
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lk(m);
    return clock().waitFor(cv, lk, 30s, [&] { return count >= n; });
  }
};

TEST(PlatformDispatch, SerialQueueRunsTasksOneAtATimeInOrder) {
  auto q = makeSerialQueue("serial-test");
  std::vector<int> order;  // touched only by the queue's tasks
  std::atomic<int> running{0}, maxRunning{0};
  Latch done;
  for (int i = 0; i < 200; ++i) {
    q->async([&, i] {
      int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      order.push_back(i);
      --running;
      done.arrive();
    });
  }
  ASSERT_TRUE(done.waitFor(200));
  q->sync([] {});  // orders the reads below after the last task
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(maxRunning.load(), 1);
}

// Tasks that block do not starve the global queue: it grows a thread for
// waiting work, so a task can wait for a later one.
TEST(PlatformDispatch, GlobalQueueRunsBlockingTasksConcurrently) {
  // Shared: the first task may still be returning when the test ends.
  auto first = std::make_shared<Latch>(), second = std::make_shared<Latch>(), done = std::make_shared<Latch>();
  globalQueue().async([first, second, done] {
    first->arrive();
    if (second->waitFor(1)) done->arrive();  // waits for a task queued after it
  });
  ASSERT_TRUE(first->waitFor(1));
  globalQueue().async([second] { second->arrive(); });
  EXPECT_TRUE(done->waitFor(1));
}

TEST(PlatformDispatch, SyncWaitsForTheTaskAndRunsOffTheCaller) {
  auto q = makeSerialQueue("sync-test");
  std::thread::id ranOn;
  int value = 0;
  q->sync([&] {
    ranOn = std::this_thread::get_id();
    value = 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // sync from inside the same serial queue would wait for itself: runs in place.
  int nested = 0;
  q->sync([&] { q->sync([&] { nested = 1; }); });
  EXPECT_EQ(nested, 1);
}

TEST(PlatformDispatch, MainQueueRunsOnMainLoop) {
  std::atomic<bool> onMain{false};
  std::thread t([&] { mainQueue().async([&] { onMain = isMainThread(); RunLoop::main().stop(); }); });
  RunLoop::main().run();
  t.join();
  EXPECT_TRUE(onMain.load());
}

// Delayed submissions follow the platform clock: on virtual time they run when
// the main loop moves time past their delay, in delay order.
TEST(PlatformDispatch, AsyncAfterFollowsVirtualTime) {
  ManualClock manual;
  ScopedClock scoped(manual);
  TimePoint start = manual.now();
  std::vector<std::string> order;  // main thread only
  auto q = makeSerialQueue("after-test");
  q->asyncAfter(3s, [&] { mainQueue().async([&] { order.push_back("serial@3"); }); });
  globalQueue().asyncAfter(1s, [&] { mainQueue().async([&] { order.push_back("global@1"); }); });
  mainQueue().asyncAfter(2s, [&] { order.push_back("main@2"); });
  // The delay thread must be blocked on the clock before time moves.
  ASSERT_TRUE(manual.waitForWaiters(1));
  RunLoop::main().runUntil(start + 60s, [&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"global@1", "main@2", "serial@3"}));
  EXPECT_LT(manual.now(), start + 60s);
}

// The main thread blocked without a deadline (sync) still drives virtual time,
// so a task that waits out a 2 s time-out on a pool thread finishes.
TEST(PlatformDispatch, MainThreadSyncDrivesTimeForTheTask) {
  ManualClock manual;
  ScopedClock scoped(manual);
  TimePoint start = manual.now();
  bool timedOut = false;
  globalQueue().sync([&] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    timedOut = !clock().waitFor(cv, lk, 2s, [] { return false; });
  });
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(manual.now() - start, Duration(2s));
}

TEST(PlatformDispatch, DetachedThreadHasItsOwnRunLoop) {
  std::atomic<RunLoop*> loopSeen{nullptr};
  std::atomic<bool> timerRan{false};
  Latch done;
  detachThread("detached-test", [&] {
    RunLoop& own = RunLoop::current();
    loopSeen = &own;
    own.addTimer(1ms, [&] { timerRan = true; });
    own.runUntil(deadlineAfter(30s), [&] { return timerRan.load(); });
    done.arrive();
  });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_TRUE(timerRan.load());
  EXPECT_NE(loopSeen.load(), &RunLoop::main());
}

// A task that throws is logged and the queue keeps going.
TEST(PlatformDispatch, ThrowingTaskDoesNotKillTheQueue) {
  auto q = makeSerialQueue("throw-test");
  q->async([] { throw std::runtime_error("boom"); });
  int after = 0;
  q->sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace platform
