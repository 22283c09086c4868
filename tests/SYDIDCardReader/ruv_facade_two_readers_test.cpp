// The RUV facade with two simulated DC readers of one name (over Bluetooth
// LE and over accessory sessions), on a driven clock: what was meant for the
// reader selected before never reaches the one selected next, neither a
// command still queued for it nor its late reply.
#include <gtest/gtest.h>

#include "SYDIDCardReader/syd_id_card_reader.h"
#include "dc_stack_support.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/sim_radio.h"

namespace {

using namespace std::chrono_literals;
using sim::dc::SimFault;

class Events : public SYDIDCardReaderDelegate {
 public:
  void didUpdatePeripheralList(const std::vector<RUVMyPeripheralPtr>& list) override { listed = list; }
  void failedBackWithError(const DCError& error) override { events.push_back("failed " + std::to_string(error.code)); }
  void ReadICCIDsuccessBackWithData(const SYDIDReadCardInfo& info, const std::string& code) override {
    events.push_back("iccid " + info.ICCID + " " + code);
  }
  void writeCardResultBackWithData(const SYDIDReadCardInfo& info, const DCError*) override {
    events.push_back("write " + std::to_string(info.writeCardResult) + " " + std::to_string(info.messageResult));
  }
  std::vector<RUVMyPeripheralPtr> listed;
  std::vector<std::string> events;
};

enum class Link { Ble, Accessory };

constexpr const char* kIccidA = "89860000000000000011";
constexpr const char* kIccidB = "89860000000000000022";

class RuvFacadeTwoReadersTest : public ::testing::TestWithParam<Link> {
 protected:
  RuvFacadeTwoReadersTest() : scoped(clock) {}
  void SetUp() override {
    radio = dc_test::freshDcStack();
    for (int n : {1, 2}) {
      if (GetParam() == Link::Ble) {
        ble[n - 1] = sim::dc::DcBleReader::make("RUV-U53-01", "AA:BB:CC:00:00:3" + std::to_string(n));
        radio->addPeripheral(ble[n - 1]);
        cores.push_back(&ble[n - 1]->core());
      } else {
        accessory[n - 1] = sim::dc::DcAccessoryReader::make("RUV-U53-EA", "SN-000" + std::to_string(n));
        radio->attachAccessory(accessory[n - 1]);
        cores.push_back(&accessory[n - 1]->core());
      }
      sim::dc::SimCardState card;
      card.iccid = n == 1 ? kIccidA : kIccidB;
      cores.back()->simCard().setState(card);
    }
    facade = &SYDIDCardReader::instance();
    run(100ms);  // Bluetooth powers on
    facade->setDelegate(&rec);
    facade->refreshDeviceList();
    run(2s);
    ASSERT_EQ(rec.listed.size(), 2u);
    const std::string idA = GetParam() == Link::Ble ? ble[0]->identifierString() : "SN-0001";
    for (const auto& e : rec.listed) (e->mac == idA ? a : b) = *e;
    ASSERT_EQ(a.advName, b.advName);
    ASSERT_TRUE(facade->setLisentPeripheral(a));
    run(2s);
  }
  void TearDown() override {
    SYDIDCardReader::resetForTesting();
    run(100ms);
    dc_test::clearDcStack();
  }
  void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }
  void setAnswerDelay(int n, platform::Duration d) {
    if (GetParam() == Link::Ble) ble[n]->setAnswerDelay(d);
    else accessory[n]->setAnswerDelay(d);
  }

  platform::ManualClock clock;
  platform::ScopedClock scoped;
  std::shared_ptr<sim::radio::SimRadio> radio;
  std::shared_ptr<sim::dc::DcBleReader> ble[2];
  std::shared_ptr<sim::dc::DcAccessoryReader> accessory[2];
  std::vector<sim::dc::DcReaderCore*> cores;  // A, B
  SYDIDCardReader* facade = nullptr;
  Events rec;
  RUVMyPeripheral a, b;
};

// A write to A times out while its IMSI command still waits behind a
// handshake that A never answers; B is selected next: the IMSI is dropped,
// not sent to B when B connects.
TEST_P(RuvFacadeTwoReadersTest, ACommandQueuedForTheReaderBeforeNeverReachesTheNextOne) {
  cores[0]->simCard().setFault(SimFault::ReplyLost, 0x01);
  facade->writeSimCardWithNo("460001234567890", "+8613800000000");
  run(31s);
  ASSERT_EQ(rec.events, std::vector<std::string>{"failed -20"});
  ASSERT_TRUE(facade->setLisentPeripheral(b));
  run(2s);
  facade->readSimICCID("123");
  run(5s);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"failed -20", std::string("iccid ") + kIccidB + " 0"}));
  const auto commandsB = cores[1]->simCard().commandsReceived();
  EXPECT_EQ(commandsB, (std::vector<std::string>{"handshake", "iccid", "check"}));
  EXPECT_FALSE(cores[1]->simCard().state().issued);
  EXPECT_EQ(cores[0]->simCard().commandsReceived(), std::vector<std::string>{"handshake"});
}

// A answers its ICCID read after the SIM time-out, once B is selected and
// B's handshake waits for its reply: A's late reply is not taken for B's.
TEST_P(RuvFacadeTwoReadersTest, ALateReplyOfTheReaderBeforeDoesNotAnswerTheNextOne) {
  setAnswerDelay(0, 14s);  // A: handshake answered at 14 s, ICCID at 28 s
  setAnswerDelay(1, 5s);
  facade->readSimICCID("123");
  run(16s);
  ASSERT_EQ(rec.events, std::vector<std::string>{"failed -20"});
  ASSERT_TRUE(facade->setLisentPeripheral(b));
  run(10s);
  facade->readSimICCID("123");  // at 26 s: B's handshake is answered at 31 s
  run(20s);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"failed -20", std::string("iccid ") + kIccidB + " 0"}));
  EXPECT_EQ(cores[0]->simCard().commandsReceived(), (std::vector<std::string>{"handshake", "iccid"}));
  EXPECT_EQ(cores[1]->simCard().commandsReceived(), (std::vector<std::string>{"handshake", "iccid", "check"}));
}

INSTANTIATE_TEST_SUITE_P(Links, RuvFacadeTwoReadersTest, ::testing::Values(Link::Ble, Link::Accessory),
                         [](const auto& info) { return info.param == Link::Ble ? "ble" : "accessory"; });

}  // namespace
