#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <utility>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(PlatformClock, ScopedClockInstallsAndRestores) {
  Clock* before = &clock();
  {
    ManualClock manual;
    ScopedClock scoped(manual);
    EXPECT_EQ(&clock(), &manual);
    EXPECT_TRUE(clock().isVirtual());
  }
  EXPECT_EQ(&clock(), before);
  EXPECT_FALSE(clock().isVirtual());
}

TEST(PlatformClock, DeadlineAfterSaturatesInsteadOfOverflowing) {
  ManualClock manual;
  ScopedClock scoped(manual);
  EXPECT_EQ(deadlineAfter(Duration::max()), kForever);
  EXPECT_EQ(deadlineAfter(-5s), manual.now());
  EXPECT_EQ(deadlineAfter(2s) - manual.now(), Duration(2s));
}

// A worker waits 30 s (virtual) for a signal that never comes: it must stay
// blocked until time is advanced past its deadline, then report a time-out.
TEST(PlatformClock, CvWaitOnWorkerTimesOutOnlyWhenVirtualTimePasses) {
  ManualClock manual;
  ScopedClock scoped(manual);
  std::mutex m;
  std::condition_variable_any cv;
  std::atomic<int> result{-1};
  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(m);
    result = clock().waitFor(cv, lk, 30s, [] { return false; }) ? 1 : 0;
  });
  ASSERT_TRUE(manual.waitForWaiters(1));
  manual.advance(29s);
  manual.settle();
  EXPECT_EQ(result.load(), -1) << "woke before its deadline";
  ASSERT_TRUE(manual.waitForWaiters(1));
  manual.advance(1s);
  worker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(manual.waiterCount(), 0u);
}

// The signal arrives before the deadline: the wait ends with the predicate true
// and virtual time has not moved.
TEST(PlatformClock, CvWaitOnWorkerEndsAtSignal) {
  ManualClock manual;
  ScopedClock scoped(manual);
  TimePoint start = manual.now();
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(m);
    result = clock().waitFor(cv, lk, 2s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(manual.waitForWaiters(1));
  {
    std::lock_guard<std::mutex> g(m);
    ready = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(manual.now(), start);
}

// Several workers with different deadlines wake in deadline order as time is
// stepped from one deadline to the next.
TEST(PlatformClock, WorkersWakeInDeadlineOrder) {
  ManualClock manual;
  ScopedClock scoped(manual);
  const std::chrono::seconds delays[] = {10s, 2s, 5s};
  std::mutex orderMu;
  std::condition_variable orderCv;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      clock().sleepFor(delays[i]);
      std::lock_guard<std::mutex> g(orderMu);
      order.push_back(i);
      orderCv.notify_all();
    });
  }
  ASSERT_TRUE(manual.waitForWaiters(3));
  TimePoint start = manual.now();
  EXPECT_EQ(manual.nextWaiterDeadline(), start + 2s);
  for (size_t k = 0; k < 3; ++k) {
    manual.advanceTo(manual.nextWaiterDeadline());
    // Let the woken thread record itself before time moves on.
    std::unique_lock<std::mutex> lk(orderMu);
    ASSERT_TRUE(orderCv.wait_for(lk, 10s, [&] { return order.size() == k + 1; }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(manual.now(), start + 10s);
}

// On the main thread a sleep moves virtual time itself (nothing else would).
TEST(PlatformClock, MainThreadSleepAdvancesVirtualTime) {
  ManualClock manual;
  ScopedClock scoped(manual);
  TimePoint start = manual.now();
  clock().sleepFor(40s);
  EXPECT_EQ(manual.now(), start + 40s);
}

// A cv wait on the main thread for a signal that never comes times out at its
// virtual deadline after only a short real grace.
TEST(PlatformClock, MainThreadCvWaitTimesOutWithoutRealWait) {
  ManualClock manual;
  ScopedClock scoped(manual);
  TimePoint start = manual.now();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  EXPECT_FALSE(clock().waitFor(cv, lk, 20s, [] { return false; }));
  EXPECT_EQ(manual.now(), start + 20s);
}

// A poll with a virtual 10 s time-out on a worker returns 0 once time passes,
// and returns the ready descriptor when data arrives first.
TEST(PlatformClock, PollHonoursVirtualDeadline) {
  ManualClock manual;
  ScopedClock scoped(manual);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<int> r1{-2};
  std::thread t1([&] {
    struct pollfd p{sv[0], POLLIN, 0};
    r1 = clock().poll(&p, 1, deadlineAfter(10s));
  });
  ASSERT_TRUE(manual.waitForWaiters(1));
  manual.advance(10s);
  t1.join();
  EXPECT_EQ(r1.load(), 0);

  std::atomic<int> r2{-2};
  std::atomic<short> revents{0};
  std::thread t2([&] {
    struct pollfd p{sv[0], POLLIN, 0};
    r2 = clock().poll(&p, 1, deadlineAfter(10s));
    revents = p.revents;
  });
  ASSERT_TRUE(manual.waitForWaiters(1));
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  t2.join();
  EXPECT_EQ(r2.load(), 1);
  EXPECT_TRUE(revents.load() & POLLIN);
  close(sv[0]);
  close(sv[1]);
}

// A watched descriptor counts as pending work exactly while it is ready for
// what is watched (or hung up), and only while the watch lives.
TEST(PlatformClock, WatchedInputIsPendingWhileReady) {
  struct Case {
    const char* name;
    bool writeByte;
    bool hangUp;
    bool endWatch;
    bool pending;
  };
  const Case cases[] = {
      {"nothing arrived", false, false, false, false},
      {"a byte waits", true, false, false, true},
      {"the peer hung up", false, true, false, true},
      {"the watch ended", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::optional<activity::WatchInput> watch;
    watch.emplace(sv[0]);
    const uint64_t before = activity::epoch();
    if (c.writeByte) ASSERT_EQ(write(sv[1], "x", 1), 1);
    if (c.hangUp) close(std::exchange(sv[1], -1));
    if (c.endWatch) watch.reset();
    EXPECT_EQ(activity::inputReady(), c.pending);
    if (c.endWatch) EXPECT_NE(activity::epoch(), before) << "a settle in progress must look again";
    watch.reset();
    close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
  }
}

// A request waiting in the socket of a peer that has not run yet (the kernel
// will wake it, not the platform) holds virtual time: the client's 30 s reply
// time-out does not fire while the peer is slow to get to its input.
TEST(PlatformClock, VirtualTimeWaitsForAPeerWithUnreadInput) {
  ManualClock manual;
  ScopedClock scoped(manual);
  manual.setMainThreadGrace(0ms);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  activity::WatchInput watch(sv[1]);  // the peer's socket, as a simulated server watches its own
  std::thread peer([&] {
    activity::TrackThread tracked;
    // Scheduled late, as on a loaded machine: far longer than a settle.
    std::this_thread::sleep_for(200ms);
    activity::unpark();
    char c;
    if (read(sv[1], &c, 1) == 1) EXPECT_EQ(write(sv[1], "y", 1), 1);
    activity::park();
  });
  const TimePoint start = clock().now();
  ASSERT_EQ(write(sv[0], "x", 1), 1);
  struct pollfd p{sv[0], POLLIN, 0};
  EXPECT_EQ(clock().poll(&p, 1, deadlineAfter(30s)), 1);
  EXPECT_LT(clock().now() - start, Duration(30s));
  peer.join();
  close(sv[0]);
  close(sv[1]);
}

// FastClock: a 30 s wait passes in about 30 ms of real time at scale 1000, and
// virtual time has moved by at least the wait.
TEST(PlatformClock, FastClockScalesWaits) {
  FastClock fast(1000);
  ScopedClock scoped(fast);
  TimePoint start = clock().now();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  EXPECT_FALSE(clock().waitFor(cv, lk, 30s, [] { return false; }));
  EXPECT_GE(clock().now() - start, Duration(30s));
}

TEST(PlatformClock, SystemClockWaitReturnsAtSignal) {
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  EXPECT_TRUE(clock().waitFor(cv, lk, 3600s, [&] { return ready; }));
  lk.unlock();
  t.join();
}

}  // namespace
}  // namespace platform
