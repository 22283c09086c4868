// The central and the simulated radio used from several threads at once, as
// the SR driver does (requests from its read thread and background queues,
// callbacks on the main queue). Run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/bluetooth/central_manager.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "sim/radio/default_devices.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::ble;

// Pumps the main run loop until done() or a generous bound (real time; the
// loop returns as soon as done() holds, nothing waits out a time-out).
bool pumpUntil(const std::function<bool()>& done) {
  return platform::RunLoop::main().runUntil(platform::deadlineAfter(20s), done);
}

// Counts callbacks, remembering whether any ran off the expected thread or
// overlapped another.
class ThreadRecorder : public CentralManagerDelegate, public PeripheralDelegate {
 public:
  explicit ThreadRecorder(bool mainOnly) : mainOnly_(mainOnly) {}
  std::atomic<int> states{0}, connects{0}, disconnects{0}, writes{0}, values{0}, discoveries{0};
  std::atomic<bool> wrongThread{false}, overlapped{false};
  std::mutex mu;
  PeripheralPtr found;
  std::vector<Bytes> notified;

  void centralManagerDidUpdateState(CentralManager&) override { enter([&] { ++states; }); }
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(CentralManager&, const PeripheralPtr& p,
                                                                const AdvertisementData&, int) override {
    enter([&] {
      std::lock_guard lk(mu);
      if (!found) found = p;
      ++discoveries;
    });
  }
  void centralManagerDidConnectPeripheral(CentralManager&, const PeripheralPtr&) override {
    enter([&] { ++connects; });
  }
  void centralManagerDidDisconnectPeripheralError(CentralManager&, const PeripheralPtr&,
                                                  const OptionalError&) override {
    enter([&] { ++disconnects; });
  }
  void peripheralDidWriteValueForCharacteristicError(const PeripheralPtr&, const CharacteristicPtr&,
                                                     const OptionalError&) override {
    enter([&] { ++writes; });
  }
  void peripheralDidUpdateValueForCharacteristicError(const PeripheralPtr&, const CharacteristicPtr& c,
                                                      const OptionalError&) override {
    enter([&] {
      std::lock_guard lk(mu);
      notified.push_back(c->value());
      ++values;
    });
  }
  void peripheralDidDiscoverServices(const PeripheralPtr&, const OptionalError&) override {
    enter([] {});
  }
  void peripheralDidDiscoverCharacteristicsForServiceError(const PeripheralPtr&, const ServicePtr&,
                                                           const OptionalError&) override {
    enter([] {});
  }
  void peripheralDidUpdateNotificationStateForCharacteristicError(const PeripheralPtr&,
                                                                  const CharacteristicPtr&,
                                                                  const OptionalError&) override {
    enter([] {});
  }
  PeripheralPtr peripheral() {
    std::lock_guard lk(mu);
    return found;
  }

 private:
  template <class F>
  void enter(F f) {
    if (mainOnly_ && !platform::isMainThread()) wrongThread = true;
    if (!mainOnly_ && platform::isMainThread()) wrongThread = true;
    if (inside_.fetch_add(1) != 0) overlapped = true;
    f();
    inside_.fetch_sub(1);
    // A callback on another thread lets the main loop re-check what it waits
    // for (runUntil checks after each callback it runs).
    platform::RunLoop::main().post([] {});
  }
  bool mainOnly_;
  std::atomic<int> inside_{0};
};

CharacteristicPtr find(const PeripheralPtr& p, const Uuid& u) {
  for (auto& s : p->services())
    for (auto& c : s->characteristics())
      if (c->uuid() == u) return c;
  return nullptr;
}

// Brings a reader to the point where writes and notifications flow.
PeripheralPtr ready(CentralManager& cm, ThreadRecorder& rec) {
  EXPECT_TRUE(pumpUntil([&] { return rec.states > 0; }));
  cm.scanForPeripheralsWithServicesOptions();
  EXPECT_TRUE(pumpUntil([&] { return rec.peripheral() != nullptr; }));
  cm.stopScan();
  auto p = rec.peripheral();
  p->setDelegate(&rec);
  cm.connectPeripheralOptions(p);
  EXPECT_TRUE(pumpUntil([&] { return rec.connects > 0; }));
  p->discoverServices();
  EXPECT_TRUE(pumpUntil([&] { return !p->services().empty(); }));
  p->discoverCharacteristicsForService({}, p->services()[0]);
  EXPECT_TRUE(pumpUntil([&] { return find(p, uart::kNotifyCharacteristic) != nullptr; }));
  p->setNotifyValueForCharacteristic(true, find(p, uart::kNotifyCharacteristic));
  EXPECT_TRUE(pumpUntil([&] { return find(p, uart::kNotifyCharacteristic)->isNotifying(); }));
  return p;
}

std::shared_ptr<sim::radio::SimRadio> echoRadio() {
  auto radio = std::make_shared<sim::radio::SimRadio>();
  auto reader = radio->addPeripheral(sim::radio::transparentUartReader("Echo", "5A:00:00:00:00:01"));
  reader->setWriteHandler([](sim::radio::VirtualPeripheral& self, const sim::radio::WriteRequest& w) {
    self.notify(uart::kNotifyCharacteristic, w.value);
    return OptionalError{};
  });
  return radio;
}

TEST(BluetoothThreads, RequestsFromOtherThreadsAnswerOnTheMainQueueInOrder) {
  auto radio = echoRadio();
  ThreadRecorder rec(/*mainOnly=*/true);
  auto cm = CentralManager::create(&rec, nullptr, radio);
  auto p = ready(*cm, rec);
  auto writeChar = find(p, uart::kWriteCharacteristic);

  // Two writer threads, as the SR read thread and a SIM queue would be.
  constexpr int kEach = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        p->writeValueForCharacteristicType({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)},
                                           writeChar, WriteType::WithResponse);
    });
  EXPECT_TRUE(pumpUntil([&] { return rec.writes == 2 * kEach && rec.values == 2 * kEach; }));
  for (auto& w : writers) w.join();

  EXPECT_FALSE(rec.wrongThread);
  EXPECT_FALSE(rec.overlapped);
  // Each thread's writes reach the reader, and come back, in its own order.
  int next[2] = {0, 0};
  std::lock_guard lk(rec.mu);
  for (const auto& v : rec.notified) {
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1], next[v[0]]++);
  }
}

TEST(BluetoothThreads, CallbacksRunOnTheCentralsSerialQueueOneAtATime) {
  auto radio = echoRadio();
  auto queue = platform::makeSerialQueue("bluetooth-test");
  ThreadRecorder rec(/*mainOnly=*/false);
  auto cm = CentralManager::create(&rec, queue.get(), radio);
  auto p = ready(*cm, rec);
  auto writeChar = find(p, uart::kWriteCharacteristic);
  for (int i = 0; i < 50; ++i) p->writeValueForCharacteristicType({static_cast<std::uint8_t>(i)}, writeChar,
                                                                  WriteType::WithoutResponse);
  EXPECT_TRUE(pumpUntil([&] { return rec.values == 50; }));
  EXPECT_FALSE(rec.wrongThread);
  EXPECT_FALSE(rec.overlapped);
  std::lock_guard lk(rec.mu);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rec.notified[i], Bytes{static_cast<std::uint8_t>(i)});
  cm.reset();
  queue->sync([] {});  // nothing of the central runs after this
}

TEST(BluetoothThreads, DelegateReplacedAndCentralDroppedFromAnotherThread) {
  auto radio = echoRadio();
  radio->setAdvertisingInterval(1ms);
  ThreadRecorder first(true), second(true);
  auto cm = CentralManager::create(&first, nullptr, radio);
  ASSERT_TRUE(pumpUntil([&] { return first.states > 0; }));
  cm->scanForPeripheralsWithServicesOptions({}, ScanOptions{true});

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop && i < 2000; ++i) cm->setDelegate(i % 2 ? &first : &second);
    cm->setDelegate(&second);
  });
  pumpUntil([&] { return first.discoveries + second.discoveries > 50; });
  stop = true;
  swapper.join();
  int before = second.discoveries;
  EXPECT_TRUE(pumpUntil([&] { return second.discoveries > before + 5; }));
  EXPECT_FALSE(first.wrongThread || second.wrongThread);

  // The last reference goes on another thread while advertisements are queued.
  std::thread dropper([c = std::move(cm)]() mutable { c.reset(); });
  dropper.join();
  int total = first.discoveries + second.discoveries;
  platform::RunLoop::main().runFor(20ms);
  EXPECT_EQ(first.discoveries + second.discoveries, total);
  EXPECT_EQ(radio->centralCount(), 0u);
}

// The SR transport's pattern: the plugin's central and peripheral are taken
// over, connected and written to from the driver's thread, and the link is
// cancelled from yet another queue, while the main queue delivers; every
// callback after the hand-over reaches the transport, on the main thread.
TEST(BluetoothThreads, HandOverConnectAndCancelFromOtherThreads) {
  auto radio = echoRadio();
  radio->setAdvertisingInterval(1ms);
  ThreadRecorder plugin(true), transport(true);
  auto cm = CentralManager::create(&plugin, nullptr, radio);
  ASSERT_TRUE(pumpUntil([&] { return plugin.states > 0; }));
  cm->scanForPeripheralsWithServicesOptions({}, ScanOptions{true});  // runs on after the hand-over
  ASSERT_TRUE(pumpUntil([&] { return plugin.peripheral() != nullptr; }));
  auto p = plugin.peripheral();

  std::thread driver([&] {
    cm->setDelegate(&transport);
    p->setDelegate(&transport);
    cm->connectPeripheralOptions(p, ConnectOptions{true, true, true});
  });
  EXPECT_TRUE(pumpUntil([&] { return transport.connects > 0; }));
  driver.join();
  p->discoverServices();
  ASSERT_TRUE(pumpUntil([&] { return !p->services().empty(); }));
  p->discoverCharacteristicsForService({}, p->services()[0]);
  ASSERT_TRUE(pumpUntil([&] { return find(p, uart::kWriteCharacteristic) != nullptr; }));
  auto writeChar = find(p, uart::kWriteCharacteristic);

  std::thread writer([&] {
    for (int i = 0; i < 50; ++i)
      p->writeValueForCharacteristicType({static_cast<std::uint8_t>(i)}, writeChar, WriteType::WithResponse);
  });
  std::thread temp([&] { cm->cancelPeripheralConnection(p); });
  EXPECT_TRUE(pumpUntil([&] { return transport.disconnects > 0; }));
  writer.join();
  temp.join();
  platform::RunLoop::main().runFor(20ms);

  EXPECT_EQ(plugin.connects, 0);
  EXPECT_EQ(plugin.disconnects, 0);
  EXPECT_EQ(transport.disconnects, 1);
  EXPECT_EQ(p->state(), PeripheralState::Disconnected);
  EXPECT_FALSE(plugin.wrongThread || transport.wrongThread);
  EXPECT_FALSE(transport.overlapped);
}

}  // namespace
