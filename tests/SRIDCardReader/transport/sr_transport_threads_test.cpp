// The SR transport with writes from a thread of their own, as the reader
// command protocol makes them: the writer holds its own lock while it writes,
// and the callbacks take that lock too. A data path that called its delegate
// under its own lock would deadlock here.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <pthread.h>
#include <thread>

#include "platform/dispatch.h"
#include "transport_fixture.h"

namespace srtest {
namespace {

class Protocol : public Upper {
 public:
  std::mutex lock;  // held while writing, taken by every callback
  Bytes replies;
  std::atomic<int> completes{0};
  std::function<void()> onComplete;

  void accessoryDidReadDataData(const sr::ISDataPathPtr& d, const Bytes& data) override {
    std::lock_guard lk(lock);
    replies.insert(replies.end(), data.begin(), data.end());
    Upper::accessoryDidReadDataData(d, data);
  }
  void accessoryDidWriteDataBytesComplete(const sr::ISDataPathPtr& d, int bytes, bool complete) override {
    std::lock_guard lk(lock);
    if (complete) ++completes;
    Upper::accessoryDidWriteDataBytesComplete(d, bytes, complete);
    if (complete && onComplete) onComplete();
  }
};

class TransportThreads : public TransportTest {};

TEST_F(TransportThreads, WriterThreadAndCallbacksShareTheProtocolLock) {
  struct Case {
    bool acknowledged;
    unsigned credits;
  } cases[] = {{false, 8}, {false, 1}, {true, 8}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    setAcknowledged(c.acknowledged);
    auto s = settings("SR-T-" + std::to_string(n), "5A:52:00:00:06:0" + std::to_string(n));
    ++n;
    s.credits = c.credits;
    auto module = addModule(s);
    module->responder()->setEcho(true);
    Protocol protocol;
    auto& icm = sr::ISControlManager::sharedInstance();
    icm.setDelegate(&protocol);
    ASSERT_TRUE(handOver(s.name));

    constexpr int kBlocks = 8;
    std::mutex loopMu;
    std::shared_ptr<platform::RunLoop> writerLoop;
    constexpr std::size_t kBlock = 3000;
    std::atomic<bool> done{false};
    std::atomic<bool> finished{false};
    // Each block is handed over on the writer thread once the last one is done.
    std::atomic<int> next{0};
    auto writeNext = [&] {
      int i = next++;
      if (i >= kBlocks) return;
      std::lock_guard lk(protocol.lock);
      icm.writeData(sequence(i * kBlock, kBlock));
    };
    platform::detachThread("sr-writer", [&] {
      auto loop = platform::RunLoop::currentShared();
      {
        std::lock_guard lk(loopMu);
        writerLoop = loop;
      }
      loop->post(writeNext);
      loop->runUntil(platform::kForever, [&] { return done.load(); });
      finished = true;
    });
    protocol.onComplete = [&] {
      std::lock_guard lk(loopMu);
      if (writerLoop) writerLoop->post(writeNext);
    };
    const std::size_t total = kBlocks * kBlock;
    for (int step = 0; step < 400 && module->responder()->receivedCount() < total; ++step) run(50ms);
    run(100ms);
    done = true;
    {
      std::lock_guard lk(loopMu);
      if (writerLoop) writerLoop->wakeUp();
    }
    // The writer's loop wakes for the flag (its retries, if any, are over).
    for (int step = 0; step < 100 && !finished; ++step) run(10ms);
    ASSERT_TRUE(finished);

    EXPECT_EQ(module->responder()->receivedCount(), total);
    EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, total));
    for (const auto& v : module->violations()) ADD_FAILURE() << v.kind << ": " << v.detail;
    EXPECT_TRUE(module->violations().empty());
    protocol.onComplete = nullptr;
    EXPECT_EQ(protocol.completes, kBlocks);
    std::lock_guard lk(protocol.lock);
    // Echoes arrive while later blocks are written (each write empties the
    // read buffer first), so only their arrival is checked.
    EXPECT_FALSE(protocol.replies.empty());
    icm.setDelegate(&upper);
  }
}

// The read thread of the facade waits on a condition variable: its run loop
// never turns. A block it writes while the module holds no credit must go out
// at the next grant, and alone, so the next request gets its own reply.
TEST_F(TransportThreads, GrantSendsABlockWrittenFromAThreadWhoseLoopNeverTurns) {
  auto s = settings();
  s.credits = 0;  // the first grant is of zero credits
  auto module = addModule(s);
  module->responder()->setEcho(true);
  auto path = handOver();
  ASSERT_TRUE(path);
  ASSERT_EQ(path->transmit().credit(), 0u);
  auto& icm = sr::ISControlManager::sharedInstance();
  std::thread([&] { icm.writeData(sequence(0, 100)); }).join();
  run(50ms);
  EXPECT_TRUE(module->responder()->receivedBytes().empty()) << "nothing goes out without credit";
  module->grantCredits(2);
  run(300ms);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 100));
  {
    std::lock_guard lk(upper.mu);
    EXPECT_EQ(upper.received, sequence(0, 100)) << "the reply came before the next request";
  }
  icm.writeData(sequence(100, 30));
  run(300ms);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, 130));
  EXPECT_TRUE(module->violations().empty());
  EXPECT_EQ(upper.count("wrote 100 complete"), 1);
  EXPECT_EQ(upper.count("wrote 30 complete"), 1);
}

// A module that reports MTU 4 makes 1-byte chunks; a burst over many credits
// must not grow the writer's stack with each chunk.
TEST_F(TransportThreads, BurstOfOneByteChunksRunsOnASmallStack) {
  auto s = settings();
  s.mtu = 4;
  s.credits = 255;
  s.starveCredits = true;  // every credit is granted up front
  auto module = addModule(s);
  auto path = handOver();
  ASSERT_TRUE(path);
  ASSERT_EQ(path->transmit().transmitSize(), 1u);
  constexpr std::size_t kBlock = 16 * 1024;
  while (path->transmit().credit() < kBlock) {
    module->grantCredits(255);
    run(20ms);
  }
  auto& icm = sr::ISControlManager::sharedInstance();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t writer;
  auto body = [](void* arg) -> void* {
    static_cast<sr::ISControlManager*>(arg)->writeData(sequence(0, kBlock));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&writer, &attr, body, &icm), 0);
  pthread_join(writer, nullptr);
  pthread_attr_destroy(&attr);
  // The link carries a few packets per connection event: some 30 s of air time.
  for (int i = 0; i < 60 && module->responder()->receivedCount() < kBlock; ++i) run(1s);
  EXPECT_EQ(module->responder()->receivedBytes(), sequence(0, kBlock));
  EXPECT_TRUE(module->violations().empty());
  EXPECT_EQ(upper.count("wrote 16384 complete"), 1);
}

// The hand-over connects the data path it made for the peripheral handed
// over, even when another reader's discovery lands in the middle of it.
TEST_F(TransportThreads, HandOverConnectsTheHandedOverReaderWhileAnotherIsDiscovered) {
  addModule(settings("SR-Reader-0001", "5A:52:00:00:00:01"));
  addModule(settings("SR-Reader-0002", "5A:52:00:00:00:02"));
  auto mine = waitFound("SR-Reader-0001");
  auto other = waitFound("SR-Reader-0002");
  ASSERT_TRUE(mine && other);
  central->stopScan();
  auto& icm = sr::ISControlManager::sharedInstance();
  icm.setDeviceList(nullptr);
  std::atomic<bool> done{false};
  std::thread discoverer([&] {
    while (!done) icm.addDiscoverPeripheralAdvName(other, other->name());
  });
  int wrong = 0;
  for (int i = 0; i < 2000; ++i) {
    // Without a manager nothing connects; the connecting mark shows the choice.
    icm.connectBtUsingCBManager(mine, nullptr);
    for (const auto& d : icm.devices()) {
      auto p = std::dynamic_pointer_cast<sr::ISBLEDataPath>(d);
      if (p && p->peripheral() == mine && !p->connecting()) ++wrong;
      if (p && p->peripheral() == other && p->connecting()) ++wrong;
    }
  }
  done = true;
  discoverer.join();
  EXPECT_EQ(wrong, 0);
  icm.setDeviceList(&upper);
}

}  // namespace
}  // namespace srtest
