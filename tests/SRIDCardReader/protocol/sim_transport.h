// A ReaderTransport for tests: the simulated reader engine behind a
// transport that delivers its replies on the main run loop (as the Bluetooth
// callbacks arrive), with timers on the platform clock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SRIDCardReader/protocol/reader_transport.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "sim/sr/reader_engine.h"

namespace sr::test {

class NamedPath : public ISDataPath {
 public:
  explicit NamedPath(std::optional<std::string> n) : name_(std::move(n)) {}
  std::optional<std::string> name() const override { return name_; }

 private:
  std::optional<std::string> name_;
};

class SimTransport : public ReaderTransport {
 public:
  explicit SimTransport(sim::sr::ReaderConfig cfg, std::string name = "SR-Reader-01")
      : engine_(std::move(cfg)), path_(std::make_shared<NamedPath>(std::move(name))) {}

  sim::sr::ReaderEngine& engine() { return engine_; }
  ReaderPathPtr path() const { return path_; }

  // Knobs of the transport itself.
  std::atomic<bool> failWrites{false};        // report a write failure inside writeData
  std::atomic<bool> connectAnswers{true};     // a hand-over leads to readConnected
  std::atomic<int> connectDelayMs{100};
  std::atomic<bool> directWrite{false};
  std::atomic<bool> replyInsideWrite{false};  // deliver the reply on the writing thread
  std::atomic<int> writes{0};
  std::atomic<int> scans{0};
  std::atomic<int> stops{0};
  std::atomic<int> connectDeviceCalls{0};
  std::atomic<int> handOvers{0};
  std::atomic<int> disconnects{0};

  void setDelegate(ISControlManagerDelegate* d, ISControlManagerDeviceList* l) override {
    delegate_.store(d);
    deviceList_.store(l);
  }
  void connectBtUsingCBManager(const platform::ble::PeripheralPtr&,
                               const std::shared_ptr<platform::ble::CentralManager>&) override {
    ++handOvers;
    if (!connectAnswers) return;
    platform::RunLoop::main().addTimer(std::chrono::milliseconds(connectDelayMs.load()), [this] {
      if (auto* d = delegate_.load()) d->readConnected(path_);
    });
  }
  void writeData(const Bytes& data) override {
    ++writes;
    if (failWrites) {
      if (auto* d = delegate_.load()) d->accessoryDidFailToWriteDataError(path_, Error{"transparentDataWriteChar not find", -1, ""});
      return;
    }
    auto delivery = engine_.onRequest(data);
    if (!delivery) return;
    if (replyInsideWrite) {
      for (auto& piece : delivery->pieces)
        if (auto* d = delegate_.load()) d->accessoryDidReadDataData(path_, piece);
      return;
    }
    platform::Duration at = delivery->delay;
    for (auto& piece : delivery->pieces) {
      platform::RunLoop::main().addTimer(at, [this, piece] {
        if (auto* d = delegate_.load()) d->accessoryDidReadDataData(path_, piece);
      });
      at += delivery->gap;
    }
    if (delivery->dropLinkAfter) dropLink(at);
  }
  // The link goes down after d (on the main loop).
  void dropLink(platform::Duration d = platform::Duration::zero()) {
    platform::RunLoop::main().addTimer(d, [this] {
      if (auto* dl = delegate_.load()) dl->accessoryDidDisconnect(path_);
    });
  }
  // Pushes bytes as if the reader sent them now (on the main loop).
  void deliver(const Bytes& piece, platform::Duration after) {
    platform::RunLoop::main().addTimer(after, [this, piece] {
      if (auto* d = delegate_.load()) d->accessoryDidReadDataData(path_, piece);
    });
  }
  void listDevices(const ReaderPathList& list) {
    if (auto* d = deviceList_.load()) d->didGetDeviceListAndConnected(list, {});
  }
  void connectDevice(const ReaderPathPtr&) override { ++connectDeviceCalls; }
  void disconnectDevice(const ReaderPathPtr&) override { ++disconnects; }
  void clearList() override {}
  void stopScaning() override { ++stops; }
  void scanDeviceList(int) override { ++scans; }
  ReaderPathList connectedAccessory() const override { return {}; }
  bool isLECapableHardware() const override { return true; }
  void setDirectWriteMode(bool on) override { directWrite = on; }

 private:
  sim::sr::ReaderEngine engine_;
  ReaderPathPtr path_;
  std::atomic<ISControlManagerDelegate*> delegate_{nullptr};
  std::atomic<ISControlManagerDeviceList*> deviceList_{nullptr};
};

// Runs fn on a worker thread while the main loop turns (virtual time moves
// only here); returns how long fn took on the platform clock.
template <class Fn>
platform::Duration runOnWorker(Fn fn, platform::Duration limit = std::chrono::seconds(60)) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto took = std::make_shared<platform::Duration>();
  platform::detachThread("test.worker", [fn, done, took]() mutable {
    const auto t0 = platform::clock().now();
    fn();
    *took = platform::clock().now() - t0;
    done->store(true);
    platform::RunLoop::main().post([] {});
  });
  platform::RunLoop::main().runUntil(platform::deadlineAfter(limit), [&] { return done->load(); });
  return *took;
}

}  // namespace sr::test
