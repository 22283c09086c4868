// RuvU53Reader through the bridge against a simulated DC reader over
// Bluetooth LE, the simulated DC decoding server and photo service, on
// virtual time: the card read with its steps and time-outs, the ICCID read
// and card write, the SIM argument checks and where failures are answered.
#include "plugins/ruv_u53_reader.h"

#include <gtest/gtest.h>

#include "SYDIDCardReader/photo_client.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "plugin_test_support.h"
#include "records/text.h"
#include "sim/dc/dc_readers.h"
#include "sim/serialgatt/card_reply.h"
#include "sim/servers/dc_decoding_server.h"
#include "sim/servers/photo_service.h"
#include "tests/SYDIDCardReader/dc_runaway_guard.h"

namespace {

using namespace std::chrono_literals;
using sim::dc::SimFault;

constexpr int kOk = 1, kError = 9;

class RuvU53ReaderTest : public PluginFixture {
 protected:
  void SetUp() override {
    platform::settings().reset();
    platform::RunLoop::main().cancelAll();
    MySocket::sharedInstance().resetForTesting();
    PluginFixture::SetUp();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(photos.start());
    platform::settings().set(photo::kUrlSetting, photos.url());
    platform::settings().set("dc.server.port", server.port());
    platform::settings().set(RuvU53Reader::kPortSetting, server.port());
    reader = sim::dc::DcBleReader::make("RUV-U53-07", "AA:BB:CC:00:00:77");
    radio->addPeripheral(reader);
    uuid = reader->identifierString();
    guard.rebase();
  }
  void TearDown() override {
    PluginFixture::TearDown();
    SYDIDCardReader::resetForTesting();
    PluginFixture::run(100ms);
    MySocket::sharedInstance().resetForTesting();
    server.stop();
    photos.stop();
    platform::RunLoop::main().cancelAll();
    platform::settings().reset();
  }
  // The one answer to id, after running up to `limit`.
  Answer answerTo(const std::string& id, platform::Duration limit = 10s) {
    guard.runUntil([&] { return !page.to(id).empty(); }, limit);
    const auto answers = page.to(id);
    EXPECT_EQ(answers.size(), 1u) << id;
    return answers.empty() ? Answer{} : answers.front();
  }
  // Runs the driven clock; a stack that runs away ends the test, naming it.
  void run(platform::Duration d) { guard.run(d); }
  // A read that sets `found` (the reader reported and matched).
  void readOnce() {
    const auto a = answerTo(call("RuvU53Reader", "goRead", {uuid}));
    ASSERT_EQ(a.status(), kOk);
    ASSERT_EQ(a.text(), expectedRecord());
  }
  static std::string expectedRecord() {
    const records::Id2Txt c = sim::serialgatt::defaultCard();
    return records::removeBlanks(records::trimBlanks(c.name)) + "|" + c.idNumber + "|" + records::trimBlanks(c.address) +
           "|女|" + c.validFrom + "|" + c.validTo + "|汉族|" + c.birth() + "|" + records::trimBlanks(c.authority);
  }

  sim::servers::DcDecodingServer server;
  sim::servers::PhotoService photos;
  std::shared_ptr<sim::dc::DcBleReader> reader;
  std::string uuid;
  dc_test::RunawayGuard guard;
};

TEST_F(RuvU53ReaderTest, InitReaderThenFirstReadScansMatchesAndReads) {
  const auto init = page.to(call("RuvU53Reader", "initReader"));
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].text(), "RuvU53Reader initReader success");
  EXPECT_EQ(init[0].status(), kOk);
  const auto t0 = clock.now();
  const std::string id = call("RuvU53Reader", "goRead", {uuid});
  const Answer a = answerTo(id);
  EXPECT_EQ(a.status(), kOk);
  EXPECT_EQ(a.text(), expectedRecord());
  // The reader is listed within the scan, read 1.0 s after the match and
  // started 3.0 s after that.
  EXPECT_GE(since(t0, a), 4.0);
  EXPECT_LT(since(t0, a), 6.0);
  // No scan time-out follows, and the bitmap (ignored) answers nothing.
  run(30s);
  EXPECT_EQ(page.to(id).size(), 1u);
  EXPECT_EQ(photos.bitmapsServed(), 1);
}

TEST_F(RuvU53ReaderTest, SimActionsBeforeTheReaderWasFound) {
  const Answer iccid = answerTo(call("RuvU53Reader", "getIccid", {uuid}), 1s);
  EXPECT_EQ(iccid.status(), kError);
  EXPECT_EQ(iccid.text(), "设备为空");
  const Answer write = answerTo(call("RuvU53Reader", "writeCard", {uuid, 0, "", "460001234567890", "13800000000"}), 1s);
  EXPECT_EQ(write.status(), kError);
  EXPECT_EQ(write.text(), "未找到设备");
}

TEST_F(RuvU53ReaderTest, BlankCardIccidWriteAndCheckAgain) {
  readOnce();
  const Answer iccid = answerTo(call("RuvU53Reader", "getIccid", {uuid}));
  EXPECT_EQ(iccid.status(), kOk);
  EXPECT_EQ(iccid.text(), reader->core().simCard().state().iccid);
  const Answer write =
      answerTo(call("RuvU53Reader", "writeCard", {uuid, "0", "x", "460001234567890", 13800000000LL}));
  EXPECT_EQ(write.status(), kOk);
  EXPECT_EQ(write.text(), "写卡成功");
  EXPECT_EQ(reader->core().simCard().state().imsi, "460001234567890");
  EXPECT_EQ(reader->core().simCard().state().smsCentre, "+8613800000000");
  const Answer again = answerTo(call("RuvU53Reader", "getIccid", {uuid}));
  EXPECT_EQ(again.status(), kError);
  EXPECT_EQ(again.text(), "此卡非白卡");
  EXPECT_TRUE(reader->core().simCard().violations().empty());
}

TEST_F(RuvU53ReaderTest, PageInputNeverReachesTheCardUnchecked) {
  readOnce();
  const nlohmann::json bad[] = {
      {uuid, 0, "", "46000123456789", "13800000000"},         // IMSI of 14 digits
      {uuid, 0, "", "46000123456789X", "13800000000"},        // not digits
      {uuid, 0, "", "460001234567890", "1380000000"},         // SMS centre of 10 digits
      {uuid, 0, "", "460001234567890", "+8613800000000"},     // not 11 digits
      {uuid, 0, "", "460001234567890"},                       // missing
      {uuid, 0, "", 4.6e14, "13800000000"},                   // a number that is no integer
      {uuid, 0, "", std::string(300, '1'), "13800000000"},    // would wrap the length byte
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.dump().substr(0, 80));
    const Answer a = answerTo(call("RuvU53Reader", "writeCard", args), 3s);
    EXPECT_EQ(a.status(), kError);
    EXPECT_EQ(a.text(), "写卡失败");
  }
  run(5s);
  EXPECT_FALSE(reader->core().simCard().state().issued);
  EXPECT_EQ(reader->core().simCard().commandsAnswered(), 0);
}

TEST_F(RuvU53ReaderTest, SimFailuresAreAnsweredToTheSimAction) {
  readOnce();
  struct Case {
    const char* name;
    SimFault fault;
    std::uint8_t func;
    bool write;
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"no ICCID", SimFault::NoSim, 0x0F, false, "读卡失败,请确认卡是否插好", kError},
      {"check fails", SimFault::FailStatus, 0x0A, false, "读卡失败,请确认卡是否插好", kError},
      {"IMSI write fails", SimFault::FailStatus, 0x0B, true, "写卡失败", kError},
      {"SMS write fails", SimFault::FailStatus, 0x0C, true, "写卡失败!", kError},
      {"IMSI reply lost", SimFault::ReplyLost, 0x0B, true, "写卡失败", kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->core().simCard().setState({});
    reader->core().simCard().setFault(c.fault, c.func);
    const std::string id = c.write ? call("RuvU53Reader", "writeCard", {uuid, 0, "", "460001234567890", "13800000000"})
                                   : call("RuvU53Reader", "getIccid", {uuid});
    const Answer a = answerTo(id, 45s);
    EXPECT_EQ(a.text(), c.text);
    EXPECT_EQ(a.status(), c.status);
    // The read's callback hears nothing of it.
    EXPECT_EQ(page.answers.size() - page.to(id).size(), 1u + static_cast<std::size_t>(&c - cases));
    reader->core().simCard().setFault(SimFault::None);
    run(45s);
  }
}

// The delayed steps once the reader is found: the card read starts 3.0 s
// after goRead, the ICCID step 1.0 s after getIccid, the write 2.0 s after
// writeCard; a device list that arrives after the read has ended starts
// nothing.
TEST_F(RuvU53ReaderTest, DelayedStepsAndTheDeviceListAfterARead) {
  readOnce();
  auto secondsUntil = [&](const std::function<bool()>& done) {
    const auto t0 = clock.now();
    guard.runUntil(done, 10s);
    return std::chrono::duration<double>(clock.now() - t0).count();
  };
  const int starts = reader->core().readStarts();
  const std::string read = call("RuvU53Reader", "goRead", {uuid});
  EXPECT_NEAR(secondsUntil([&] { return reader->core().readStarts() > starts; }), 3.0, 0.05);
  EXPECT_EQ(answerTo(read).text(), expectedRecord());
  const int commands = reader->core().simCard().commandsAnswered();
  const std::string iccid = call("RuvU53Reader", "getIccid", {uuid});
  EXPECT_NEAR(secondsUntil([&] { return reader->core().simCard().commandsAnswered() > commands; }), 1.0, 0.1);
  EXPECT_EQ(answerTo(iccid).status(), kOk);
  const int before = reader->core().simCard().commandsAnswered();
  const std::string write = call("RuvU53Reader", "writeCard", {uuid, 0, "", "460001234567890", "13800000000"});
  EXPECT_NEAR(secondsUntil([&] { return reader->core().simCard().commandsAnswered() > before; }), 2.0, 0.1);
  EXPECT_EQ(answerTo(write).text(), "写卡成功");

  // The facade reports the reader again: the ended read stays ended.
  auto* plugin = static_cast<RuvU53Reader*>(controller->existingInstance("RuvU53Reader"));
  ASSERT_NE(plugin, nullptr);
  const int startsAfter = reader->core().readStarts();
  plugin->didUpdatePeripheralList({std::make_shared<RUVMyPeripheral>(RUVMyPeripheral{plugin->deviceName(), uuid})});
  run(10s);
  EXPECT_FALSE(plugin->isWaitingRead());
  EXPECT_EQ(reader->core().readStarts(), startsAfter);
  EXPECT_EQ(page.to(read).size(), 1u);
}

// A read that fails while a SIM action waits for the reader: the SIM action
// is answered first, to its own callback and with the reader still
// connected; the read's failure follows on the read's callback.
TEST_F(RuvU53ReaderTest, AReadFailureWhileASimActionRunsWaitsForItsAnswer) {
  readOnce();
  reader->core().simCard().setFault(SimFault::ReplyLost, 0x0A);  // the check waits 40 s
  reader->core().setFault(sim::dc::Fault::Refused);
  const auto t0 = clock.now();
  const std::string iccid = call("RuvU53Reader", "getIccid", {uuid});
  const std::string read = call("RuvU53Reader", "goRead", {uuid});
  const Answer a = answerTo(iccid, 60s);
  EXPECT_EQ(a.status(), kError);
  EXPECT_EQ(a.text(), "读卡失败,请确认卡是否插好");
  EXPECT_GT(since(t0, a), 40.0);
  const Answer r = answerTo(read, 1s);
  EXPECT_EQ(r.status(), kOk);
  EXPECT_EQ(r.text(), "读卡失败[-4]");
  EXPECT_EQ(reader->core().readStarts(), 2);  // the refused read was not restarted
  run(60s);
  EXPECT_EQ(page.to(iccid).size(), 1u);
  EXPECT_EQ(page.to(read).size(), 1u);
}

TEST_F(RuvU53ReaderTest, ReaderGoneBeforeTheSimStepStarts) {
  readOnce();
  radio->removePeripheral(reader);  // the link drops; a new connection never comes up
  run(1s);
  const std::string iccid = call("RuvU53Reader", "getIccid", {uuid});
  const Answer a = answerTo(iccid, 5s);
  EXPECT_EQ(a.status(), kError);
  EXPECT_EQ(a.text(), "设备连接失败");
  const std::string write = call("RuvU53Reader", "writeCard", {uuid, 0, "", "460001234567890", "13800000000"});
  const Answer w = answerTo(write, 5s);
  EXPECT_EQ(w.status(), kError);
  EXPECT_EQ(w.text(), "设备连接失败");
  EXPECT_EQ(page.answers.size(), 3u);  // the read's callback hears nothing more
}

TEST_F(RuvU53ReaderTest, ReadFailuresAndTimeOuts) {
  // An unknown reader: the scan time-out after 20 s.
  const auto t0 = clock.now();
  const Answer scan = answerTo(call("RuvU53Reader", "goRead", {"00000000-0000-0000-0000-000000000000"}), 25s);
  EXPECT_EQ(scan.text(), "读卡器连接失败，请重新设置");
  EXPECT_EQ(scan.status(), kOk);
  EXPECT_NEAR(since(t0, scan), 21.0, 0.3);  // the second scan step re-arms the 20 s
  // The reader, matched at once, is read even though the second scan step
  // empties the lists just before the read step.
  readOnce();
  // A refused first step: "读卡失败[-4]" with status OK, then a disconnect.
  reader->core().setFault(sim::dc::Fault::Refused);
  const Answer refused = answerTo(call("RuvU53Reader", "goRead", {uuid}), 10s);
  EXPECT_EQ(refused.text(), "读卡失败[-4]");
  EXPECT_EQ(refused.status(), kOk);
}

}  // namespace
