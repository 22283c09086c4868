#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Virtual time on the main loop: every test here runs on the main thread.
class PlatformRunLoop : public ::testing::Test {
 protected:
  void SetUp() override { RunLoop::main().cancelAll(); }
  void TearDown() override { RunLoop::main().cancelAll(); }
  ManualClock manual;
  ScopedClock scoped{manual};
  RunLoop& loop = RunLoop::main();
  TimePoint start = manual.now();
  Duration elapsed() const { return manual.now() - start; }
};

TEST_F(PlatformRunLoop, MainLoopIsCurrentOnMainThread) {
  EXPECT_TRUE(isMainThread());
  EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
  EXPECT_TRUE(loop.isCurrent());
}

// A 30 s one-shot fires exactly once, at 30 s of virtual time, without real sleeping.
TEST_F(PlatformRunLoop, OneShotFiresOnceAtItsTime) {
  std::vector<Duration> firedAt;
  loop.addTimer(30s, [&] { firedAt.push_back(elapsed()); });
  loop.runFor(29s);
  EXPECT_TRUE(firedAt.empty());
  loop.runFor(1s);
  ASSERT_EQ(firedAt.size(), 1u);
  EXPECT_EQ(firedAt[0], Duration(30s));
  loop.runFor(100s);
  EXPECT_EQ(firedAt.size(), 1u);
  EXPECT_EQ(elapsed(), Duration(130s));
}

TEST_F(PlatformRunLoop, RepeatingTimerTicksOnItsGridUntilCancelled) {
  std::vector<Duration> ticks;
  TimerId id = loop.addTimer(1s, [&] { ticks.push_back(elapsed()); }, 1s);
  loop.runFor(3500ms);
  EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s}));
  EXPECT_TRUE(loop.cancelTimer(id));
  EXPECT_FALSE(loop.cancelTimer(id));
  loop.runFor(10s);
  EXPECT_EQ(ticks.size(), 3u);
}

// A fine-grained repeating timer (a 1 ms write retry) ticks exactly on its grid.
TEST_F(PlatformRunLoop, MillisecondTimerTicksEveryStep) {
  int ticks = 0;
  Duration last{};
  loop.addTimer(1ms, [&] { ++ticks; last = elapsed(); }, 1ms);
  loop.runFor(2s);
  EXPECT_EQ(ticks, 2000);
  EXPECT_EQ(last, Duration(2s));
}

// Timers fire in due order; equal due times fire in the order they were added;
// posted work runs before timers that are due in the same round.
TEST_F(PlatformRunLoop, OrderOfTimersAndPostedWork) {
  std::string order;
  loop.addTimer(3s, [&] { order += "c"; });
  loop.addTimer(1s, [&] { order += "a"; });
  loop.addTimer(2s, [&] { order += "b1"; });
  loop.addTimer(2s, [&] { order += "b2"; });
  loop.addTimer(0s, [&] { order += "t0"; });
  loop.post([&] { order += "p"; });
  loop.runFor(5s);
  EXPECT_EQ(order, "pt0ab1b2c");
}

// Cancelling: before it is due, from another timer due at the same moment, and
// a repeating timer cancelling itself from its own callback.
TEST_F(PlatformRunLoop, CancelFromOutsideAndInsideCallbacks) {
  int a = 0, b = 0, self = 0;
  TimerId ta = loop.addTimer(5s, [&] { ++a; });
  TimerId tb = 0;
  loop.addTimer(2s, [&] { loop.cancelTimer(tb); });
  tb = loop.addTimer(2s, [&] { ++b; });
  TimerId ts = 0;
  ts = loop.addTimer(1s, [&] { if (++self == 2) loop.cancelTimer(ts); }, 1s);
  EXPECT_TRUE(loop.cancelTimer(ta));
  loop.runFor(10s);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(self, 2);
  EXPECT_FALSE(loop.hasTimer(ts));
}

// A callback that waits by pumping the loop (runFor in 0.2 s steps, as a
// connection wait does) sees other timers and posted work run meanwhile, and
// the outer run carries on afterwards in order.
TEST_F(PlatformRunLoop, ReentrantRunForInsideCallback) {
  std::string log;
  bool connected = false;
  loop.addTimer(1s, [&] {
    log += "wait-start@" + std::to_string(elapsed() / 1s) + ";";
    int steps = 0;
    while (!connected && steps < 50) {  // 10 s limit
      loop.runFor(200ms);
      ++steps;
    }
    log += "wait-end@" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count()) +
           (connected ? ":ok;" : ":timeout;");
  });
  loop.addTimer(2s, [&] { log += "tick@2;"; });
  loop.addTimer(2500ms, [&] { loop.post([&] { connected = true; log += "connected;"; }); });
  loop.addTimer(4s, [&] { log += "after@4;"; });
  loop.runFor(5s);
  EXPECT_EQ(log, "wait-start@1;tick@2;connected;wait-end@2600:ok;after@4;");
  EXPECT_EQ(elapsed(), Duration(5s));
}

// The same wait with nobody answering ends by its own time limit (10 s).
TEST_F(PlatformRunLoop, ReentrantWaitTimesOutOnVirtualTime) {
  bool timeout = false;
  bool connecting = true;
  loop.addTimer(10s, [&] { timeout = true; });
  while (connecting && !timeout) loop.runFor(200ms);
  EXPECT_TRUE(timeout);
  EXPECT_EQ(elapsed(), Duration(10s));
}

TEST_F(PlatformRunLoop, RunUntilReturnsWhenDoneOrAtDeadline) {
  int n = 0;
  loop.addTimer(1s, [&] { ++n; }, 1s);
  EXPECT_TRUE(loop.runUntil(start + 100s, [&] { return n == 3; }));
  EXPECT_EQ(elapsed(), Duration(3s));
  EXPECT_FALSE(loop.runUntil(manual.now() + 500ms, [] { return false; }));
  EXPECT_EQ(elapsed(), Duration(3500ms));
}

TEST_F(PlatformRunLoop, StopEndsInnermostRun) {
  std::string log;
  loop.addTimer(1s, [&] {
    loop.addTimer(1s, [&] { loop.stop(); });
    loop.run();  // nested run: ends at the stop
    log += "inner-ended@" + std::to_string(elapsed() / 1s) + ";";
  });
  loop.addTimer(5s, [&] { log += "outer@5;"; });
  loop.runFor(6s);
  EXPECT_EQ(log, "inner-ended@2;outer@5;");
}

TEST_F(PlatformRunLoop, TimerObjectInvalidateAndFire) {
  int ticks = 0;
  auto t = Timer::scheduled(20s, true, [&] { ++ticks; });
  t->fire();  // fired once at once, schedule unchanged
  EXPECT_EQ(ticks, 1);
  loop.runFor(40s);
  EXPECT_EQ(ticks, 3);
  t->invalidate();
  EXPECT_FALSE(t->isValid());
  loop.runFor(40s);
  EXPECT_EQ(ticks, 3);

  int once = 0;
  auto o = Timer::scheduled(1s, false, [&] { ++once; });
  loop.runFor(2s);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(o->isValid());
  // Dropping the last reference cancels a pending timer.
  auto d = Timer::scheduled(1s, false, [&] { ++once; });
  d.reset();
  loop.runFor(2s);
  EXPECT_EQ(once, 1);
}

// An exception escaping a callback is logged, not fatal; the loop goes on.
TEST_F(PlatformRunLoop, ThrowingCallbackDoesNotStopTheLoop) {
  int after = 0;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { ++after; });
  loop.runFor(0s);
  EXPECT_EQ(after, 1);
}

TEST_F(PlatformRunLoop, FdSourceReportsReadableData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  SourceId id = loop.addFdSource(fds[0], true, false, [&](int fd, bool readable, bool) {
    ASSERT_TRUE(readable);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
  });
  loop.addTimer(1s, [&] { ASSERT_EQ(write(fds[1], "hi", 2), 2); });
  loop.runFor(2s);
  EXPECT_EQ(got, "hi");
  EXPECT_TRUE(loop.removeFdSource(id));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.runFor(1s);
  EXPECT_EQ(got, "hi");
  close(fds[0]);
  close(fds[1]);
}

// What the loop's own thread hands its loop from a callback (no wake is
// written for it) runs at once: virtual time does not move past it.
TEST_F(PlatformRunLoop, OwnHandOffsRunWithoutTimeMoving) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::vector<SourceId> sources;
  const std::vector<std::pair<const char*, std::function<void(std::function<void()>)>>> handOffs = {
      {"post", [&](std::function<void()> fn) { loop.post(std::move(fn)); }},
      {"timer due now", [&](std::function<void()> fn) { loop.addTimer(0s, std::move(fn)); }},
      {"ready fd source", [&](std::function<void()> fn) {
         sources.push_back(loop.addFdSource(fds[0], true, false, [fn](int, bool, bool) { fn(); }));
       }},
  };
  for (const auto& [name, handOff] : handOffs) {
    SCOPED_TRACE(name);
    const TimePoint from = manual.now();
    bool ran = false;
    loop.addTimer(1s, [&, handOff = handOff] { handOff([&] { ran = true; }); });
    EXPECT_TRUE(loop.runUntil(from + 1h, [&] { return ran; }));
    EXPECT_EQ(manual.now() - from, Duration(1s));
  }
  for (SourceId id : sources) loop.removeFdSource(id);
  close(fds[0]);
  close(fds[1]);
}

// Two sources on one descriptor (read and write interest) are both served; a
// descriptor that is not open is reported once and dropped, so virtual time
// still moves.
TEST_F(PlatformRunLoop, FdSourcesPerInterestAndClosedDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int reads = 0, writes = 0;
  SourceId r = loop.addFdSource(sv[0], true, false, [&](int fd, bool readable, bool writable) {
    EXPECT_TRUE(readable);
    EXPECT_FALSE(writable);
    char c;
    if (read(fd, &c, 1) == 1) ++reads;
  });
  SourceId w = loop.addFdSource(sv[0], false, true, [&](int, bool readable, bool writable) {
    EXPECT_FALSE(readable);
    EXPECT_TRUE(writable);
    ++writes;
    loop.removeFdSource(w);  // one write is all it wanted
  });
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  loop.runFor(1s);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(writes, 1);
  loop.removeFdSource(r);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  close(fds[0]);  // fds[0] is now a closed descriptor
  int calls = 0;
  loop.addFdSource(fds[0], true, false, [&](int, bool readable, bool) {
    EXPECT_TRUE(readable);
    ++calls;
  });
  CapturingLogSink logs(LogLevel::Warn);
  loop.runFor(5s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(elapsed(), Duration(6s));
  EXPECT_TRUE(logs.contains("not open"));
  close(sv[0]);
  close(sv[1]);
}

// Work posted from other threads runs on the main thread, in posting order.
TEST_F(PlatformRunLoop, CrossThreadPostRunsOnMainInOrder) {
  std::vector<int> got;
  std::atomic<bool> allOnMain{true};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      RunLoop::main().post([&, i] {
        if (!isMainThread()) allOnMain = false;
        got.push_back(i);
      });
    }
  });
  producer.join();
  loop.runFor(0s);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[size_t(i)], i);
  EXPECT_TRUE(allOnMain.load());
}

// A post from another thread wakes a main loop that is blocked with nothing due.
TEST_F(PlatformRunLoop, PostWakesIdleMainLoop) {
  int ran = 0;
  loop.post([&] { ++ran; });
  std::thread t([] { RunLoop::main().post([] { RunLoop::main().stop(); }); });
  loop.run();  // nothing is ever due: waits for the other thread's post
  t.join();
  EXPECT_EQ(ran, 1);
}

TEST_F(PlatformRunLoop, PerformOnMainWaitingAndNotWaiting) {
  // Waiting, from the main thread: runs at once.
  int direct = 0;
  performOnMain([&] { ++direct; }, true);
  EXPECT_EQ(direct, 1);

  // Waiting, from a worker: the worker blocks until the main loop has run it.
  std::atomic<int> stage{0};
  std::atomic<bool> ranOnMain{false};
  std::thread worker([&] {
    performOnMain([&] { ranOnMain = isMainThread(); stage = 1; }, true);
    stage = stage.load() == 1 ? 2 : -1;  // returns only after the block ran
    performOnMain([] { RunLoop::main().stop(); }, false);
  });
  loop.run();
  worker.join();
  EXPECT_TRUE(ranOnMain.load());
  EXPECT_EQ(stage.load(), 2);

  // Not waiting: queued, runs on the next turn of the main loop.
  int queued = 0;
  performOnMain([&] { ++queued; }, false);
  EXPECT_EQ(queued, 0);
  loop.runFor(0s);
  EXPECT_EQ(queued, 1);
}

// A worker thread's own loop: its timers fire on that thread; with virtual
// time it waits until the main loop moves time past them.
TEST_F(PlatformRunLoop, WorkerLoopTimersFollowMainDrivenTime) {
  std::atomic<bool> fired{false};
  std::atomic<bool> onWorker{false};
  std::atomic<int64_t> firedAtMs{-1};
  std::thread worker([&] {
    RunLoop& own = RunLoop::current();
    EXPECT_NE(&own, &RunLoop::main());
    own.addTimer(2s, [&] {
      onWorker = !isMainThread();
      firedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
      fired = true;
    });
    own.runUntil(kForever, [&] { return fired.load(); });
  });
  ASSERT_TRUE(manual.waitForWaiters(1));
  loop.runFor(1s);
  EXPECT_FALSE(fired.load());
  loop.runFor(1s);  // reaches the worker's deadline and stops there
  worker.join();
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(onWorker.load());
  EXPECT_EQ(firedAtMs.load(), 2000);
}

// A worker waiting on a cv for a reply posted through the main loop: the reply
// comes on the main loop's turn, so the wait ends before its 2 s limit.
TEST_F(PlatformRunLoop, WorkerRequestAnsweredThroughMainLoop) {
  std::mutex m;
  std::condition_variable_any cv;
  bool replied = false;
  std::atomic<int> outcome{-1};
  std::thread requester([&] {
    RunLoop::main().post([&] {
      std::lock_guard<std::mutex> g(m);
      replied = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    outcome = clock().waitFor(cv, lk, 2s, [&] { return replied; }) ? 1 : 0;
  });
  ASSERT_TRUE(manual.waitForWaiters(1));
  loop.runFor(0s);
  requester.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(elapsed(), Duration(0));
}

// Work handed from the main loop to pool and serial queues and back finishes
// before virtual time moves on: the reply comes at the same virtual instant,
// before the main loop's next timer.
TEST_F(PlatformRunLoop, HandOffChainCompletesBeforeTimeMoves) {
  auto serial = makeSerialQueue("chain");
  std::vector<std::string> log;  // main thread only
  for (int round = 0; round < 20; ++round) {
    log.clear();
    TimePoint t0 = manual.now();
    loop.addTimer(1s, [&] {
      globalQueue().async([&, serial] {
        serial->async([&] {
          clock().sleepFor(Duration(0));
          mainQueue().async([&] { log.push_back("reply@" + std::to_string((manual.now() - t0) / 1ms)); });
        });
      });
    });
    loop.addTimer(1001ms, [&] { log.push_back("timer@1001"); });
    loop.runFor(2s);
    ASSERT_EQ(log, (std::vector<std::string>{"reply@1000", "timer@1001"})) << "round " << round;
  }
}

// A platform thread blocked outside the clock holds virtual time back only up
// to the settle limit; the test goes on instead of hanging.
TEST_F(PlatformRunLoop, ThreadBlockedOutsideTheClockDelaysTimeOnlyBriefly) {
  manual.setSettleLimit(20ms);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  globalQueue().async([opened] { opened.wait(); });  // not a clock wait
  bool fired = false;
  loop.addTimer(30s, [&] { fired = true; });
  loop.runFor(30s);
  EXPECT_TRUE(fired);
  gate->set_value();
}

// Cross-thread timer traffic with real threads (for the ThreadSanitizer build):
// workers add and cancel timers and post while the main loop runs.
TEST(PlatformRunLoopThreads, ConcurrentTimersAndPostsOnSystemClock) {
  RunLoop& loop = RunLoop::main();
  std::atomic<int> posted{0}, fired{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TimerId id = loop.addTimer(std::chrono::hours(1), [] {});
        loop.cancelTimer(id);
        loop.addTimer(Duration(0), [&] { ++fired; });
        loop.post([&] { ++posted; });
      }
    });
  }
  for (auto& t : workers) t.join();
  loop.runUntil(deadlineAfter(30s), [&] { return posted == 200 && fired == 200; });
  EXPECT_EQ(posted.load(), 200);
  EXPECT_EQ(fired.load(), 200);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace platform
