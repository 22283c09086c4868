// SIM operations from several threads: writes take turns and are not
// interleaved on the card, a call from inside a turn does not deadlock, the
// simulated card itself is safe to drive and inspect at once, and
// getDeviceInfo's wait turns the caller's loop until its work wakes it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SRIDCardReader/sim_card/device_info_wait.h"
#include "SRIDCardReader/sim_card/sim_card_reader.h"
#include "SRIDCardReader/sim_card/sim_operations.h"
#include "SRIDCardReader/sim_card/sim_turns.h"
#include "platform/run_loop.h"
#include "sim/sr/sim_card.h"
#include "sim_card_transmitter.h"

namespace sr {
namespace {

// Notes which operation sent each APDU.
class TaggingTransmitter : public test::SimCardTransmitter {
 public:
  using SimCardTransmitter::SimCardTransmitter;
  int cardTransmit(std::span<const std::uint8_t> apdu, Bytes& reply) override {
    {
      std::lock_guard lk(mu);
      tags.push_back(tag);
    }
    std::this_thread::yield();  // give the other writer every chance to cut in
    return SimCardTransmitter::cardTransmit(apdu, reply);
  }
  static thread_local char tag;
  std::mutex mu;
  std::vector<char> tags;
};
thread_local char TaggingTransmitter::tag = '?';

TEST(SrSimTurns, TwoWritesAtOnceAreNotInterleaved) {
  for (int round = 0; round < 20; ++round) {
    sim::sr::SimCard card;
    card.powerOn();
    auto transmitter = std::make_shared<TaggingTransmitter>(card);
    SimTurns turns;
    std::atomic<int> smsResult{-100}, imsiResult{-100};
    std::thread a([&] {
      turns.sync([&] {
        TaggingTransmitter::tag = 'S';  // the turn runs on the queue's thread
        SimCardReader reader;
        smsResult = reader.writeSMSReader("13800100500", transmitter);
      });
    });
    std::thread b([&] {
      turns.sync([&] {
        TaggingTransmitter::tag = 'I';
        SimCardReader reader;
        imsiResult = reader.writeIMSIReader("460001234567890", transmitter);
      });
    });
    a.join();
    b.join();
    EXPECT_EQ(smsResult, SimCardReader::kWritten);
    EXPECT_EQ(imsiResult, SimCardReader::kWritten);
    int switches = 0;
    for (std::size_t i = 1; i < transmitter->tags.size(); ++i) switches += transmitter->tags[i] != transmitter->tags[i - 1];
    EXPECT_EQ(switches, 1);
    const auto d = card.decode();
    EXPECT_EQ(d.imsi, "460001234567890");
    EXPECT_EQ(d.smsCentre, "13800100500");
  }
}

// A reader that is open and a card that powers on; power events noted.
class SharedSlot : public SimCardSlot {
 public:
  explicit SharedSlot(sim::sr::SimCard& card) : card_(card), t_(std::make_shared<TaggingTransmitter>(card)) {}
  bool isReaderConnected() override { return true; }
  bool connectStatus() override { return true; }
  int openReader() override { return 0; }
  int cardPoweron() override {
    note("on");
    return card_.powerOn() ? 0 : -3;
  }
  void cardPoweroff() override {
    note("off");
    card_.powerOff();
  }
  std::shared_ptr<CardTransmitter> transmitter() override { return t_; }
  void setImsi(const std::string&) override {}
  std::string imsi() override { return ""; }
  void renewIdReadCardInfo() override {}
  void note(const char* e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<std::string> events;
  sim::sr::SimCard& card_;
  std::shared_ptr<TaggingTransmitter> t_;
};

// A write and a blank-card check started together: each runs whole in its
// turn, powered on and off around its own APDUs.
TEST(SrSimTurns, OperationsStartedTogetherTakeTurns) {
  for (int round = 0; round < 10; ++round) {
    sim::sr::SimCard card;
    SharedSlot slot(card);
    SimTurns turns;
    std::atomic<int> written{99};
    std::string checked;
    std::thread a([&] {
      turns.sync([&] {
        TaggingTransmitter::tag = 'W';
        SimCardReader runner;
        writeSimCardFlow(slot, runner, std::string("460001234567890"), std::string("13800100500"),
                         [&](auto rec, const std::string&) { written = rec->writeCardResult(); });
      });
    });
    std::thread b([&] {
      turns.sync([&] {
        TaggingTransmitter::tag = 'C';
        readSimICCIDFlow(slot, [&](auto, const std::string& code) { checked = code; });
      });
    });
    a.join();
    b.join();
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(checked == "0" || checked == "1") << checked;  // before or after the write
    EXPECT_EQ(slot.events, (std::vector<std::string>{"on", "off", "on", "off"}));
    int switches = 0;
    for (std::size_t i = 1; i < slot.t_->tags.size(); ++i) switches += slot.t_->tags[i] != slot.t_->tags[i - 1];
    EXPECT_EQ(switches, 1);
  }
}

TEST(SrSimTurns, CallFromInsideATurnRunsAtOnce) {
  SimTurns turns;
  std::atomic<int> steps{0};
  turns.async([&] {
    EXPECT_TRUE(turns.inTurn());
    turns.sync([&] { steps += 1; });  // e.g. a delegate closing the reader
    steps += 10;
  });
  turns.sync([&] { steps += 100; });  // queued after the first turn
  EXPECT_EQ(steps, 111);
  EXPECT_FALSE(turns.inTurn());
}

TEST(SrSimCardThreads, DriveAndInspectAtOnce) {
  sim::sr::SimCard card;
  card.powerOn();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)card.decode();
      (void)card.apduLog();
      (void)card.violations();
    }
  });
  test::SimCardTransmitter transmitter(card);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(transmitApduText(transmitter, "A0A40000023F00"), "9f16");
  }
  done = true;
  reader.join();
  EXPECT_EQ(card.apduCount(), 200u);
}

}  // namespace
}  // namespace sr

namespace sr {
namespace {

// The caller's loop keeps turning while the work runs (a timer of its own
// fires and releases the work), and the finished work wakes the wait.
TEST(SrDeviceInfo, WaitTurnsTheCallersLoopAndWakes) {
  platform::RunLoop::main().cancelAll();
  std::promise<void> timerFired;
  auto fired = timerFired.get_future();
  platform::RunLoop::current().addTimer(platform::secondsF(0.01), [&] { timerFired.set_value(); });
  std::atomic<bool> isProcessing{false};
  std::atomic<int> opens{0};
  const SRDeviceInfo d = getDeviceInfoFlow([&] { ++opens; },
                                           [&] {
                                             fired.wait();
                                             return std::string("1A3B5C7D9E");
                                           },
                                           isProcessing);
  EXPECT_FALSE(isProcessing);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(d.Id(), "0000001A3B5C7D9E");
  EXPECT_EQ(d.factoryNo(), "06");
  EXPECT_EQ(d.useFlg(), "1");
  EXPECT_EQ(d.deviceType(), "SR-10000-011");
  EXPECT_EQ(d.softVersion(), "2.0");
  EXPECT_EQ(d.hardwareVersion(), "2.0");
  platform::RunLoop::main().cancelAll();
}

}  // namespace
}  // namespace sr
