// The SR transport with writes from a thread of their own, as the reader
// command protocol makes them: the writer holds its own lock while it writes,
// and the callbacks take that lock too. A data path that called its delegate
// under its own lock would deadlock here.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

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

}  // namespace
}  // namespace srtest
