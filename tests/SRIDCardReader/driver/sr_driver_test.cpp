// The session driver over the simulated readers, on virtual time: opening
// and its waits, state reports, the probe, description queries and the
// pass-through commands; and the whole stack down to the simulated SR module.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "SRIDCardReader/sockets/bsd_socket.h"
#include "SRIDCardReader/driver/bt_reader_driver.h"
#include "SRIDCardReader/transport/direct_write_mode.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/sr/engine_reader.h"
#include "tests/SRIDCardReader/protocol/sim_transport.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"
#include "tests/SRIDCardReader/transport/transport_fixture.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using sim::sr::Fault;
using test::hex;
using test::runOnWorker;
using test::SimTransport;

// The reset comes before fromSettings, so values set by an earlier test do not reach the simulated
// reader. The telecom variant changes just the kind and the factory text.
sim::sr::ReaderConfig config(bool telecom = false) {
  platform::settings().reset();
  auto c = sim::sr::ReaderConfig::fromSettings();
  if (telecom) {
    c.kind = sim::sr::ReaderConfig::Kind::Telecom;
    c.factory = "TCRD01";
  }
  return c;
}

// Collects what the driver tells its delegate. Callbacks and the test body may be on different
// threads, so the lists are filled under the mutex and seen() hands out a copy that can be
// compared after the lock is gone.
struct Recorder : btReaderDriverDelegate {
  std::mutex mu;
  std::vector<int> states;
  std::vector<std::size_t> lists;
  void readerState(std::int32_t s) override {
    std::lock_guard<std::mutex> lk(mu);
    states.push_back(s);
  }
  void didGetDeviceList(const ReaderPathList& l) override {
    std::lock_guard<std::mutex> lk(mu);
    lists.push_back(l.size());
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lk(mu);
    return states;
  }
};

// Sends the driver's log to a temporary folder, so that test runs do not write into the documents
// folder, the default when no directory is given.
Logging::Options logOptions() {
  Logging::Options o;
  o.directory = std::filesystem::temp_directory_path() / "zizar-sr-driver-test";
  o.systemVersion = "17.0";
  return o;
}

// Runs one driver against a simulated transport; the parameter picks a telecom reader (true) or a
// plain SR reader (false). Member order matters: the clock is installed before the transport and
// driver are built and is removed after they are destroyed, and rec outlives the driver that
// points to it.
class DriverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    platform::RunLoop::main().cancelAll();
    driver.setDelegate(&rec);
    driver.setReaderMode(true);
  }
  void TearDown() override {
    // Lets reports that are still queued run while the recorder is attached; whatever remains
    // after five seconds is cancelled, so it cannot reach the next test.
    platform::RunLoop::main().runFor(5s);
    platform::RunLoop::main().cancelAll();
    driver.setDelegate(nullptr);
  }
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  SimTransport transport{config(GetParam())};
  Recorder rec;
  BTReaderDriver driver{"", 0, std::nullopt, "", std::nullopt, transport, logOptions()};
};

class SrDriverTest : public DriverTest {};

// openReader blocks until the connected report, so it runs on a worker, and runOnWorker returns
// the time the call took. rc starts at 1 so that a 0 must have come from the call. State 3
// precedes state 2, the connected report.
TEST_P(SrDriverTest, OpenReaderWaitsForTheConnectedReport) {
  int rc = 1;
  auto took = runOnWorker([&] { rc = driver.openReader(nullptr); });
  EXPECT_EQ(rc, 0);
  EXPECT_LE(took, 200ms);
  EXPECT_TRUE(driver.isReaderConnected());
  platform::RunLoop::main().runFor(100ms);
  EXPECT_EQ(rec.seen(), (std::vector<int>{3, 2}));
  EXPECT_TRUE(transport.engine().received().empty()) << "no probe in SR mode";
}

TEST_P(SrDriverTest, CloseReaderDisconnectsAndReportsNotConnected) {
  int rc = 1;
  runOnWorker([&] { rc = driver.openReader(nullptr); });
  ASSERT_EQ(rc, 0);
  driver.setSocket(std::make_shared<BSDSocket>());
  driver.setCurrentUUID("seq-1");
  driver.closeReader();
  EXPECT_EQ(transport.disconnects, 1);
  EXPECT_FALSE(driver.isReaderConnected());
  EXPECT_EQ(driver.currentUUID(), "");
  // The state report is looked for only after the main loop has had time to run; the last entry
  // must then be 0.
  platform::RunLoop::main().runFor(100ms);
  EXPECT_EQ(rec.seen().back(), 0);
}

// Covers both ways the wait can fail. With no answer it ends at the limit, and virtual time lets
// the test demand exactly 10 s. With a state-0 report after 300 ms it ends early, hence the 400 ms
// bound. isReaderConnected() is still true afterwards, so the return code is what tells a caller
// that opening failed.
TEST_P(SrDriverTest, OpenReaderGivesUpAfterTenSecondsOrOnALostLink) {
  transport.connectAnswers = false;
  int rc = 0;
  auto took = runOnWorker([&] { rc = driver.openReader(nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(took, 10s);

  transport.dropLink(300ms);
  took = runOnWorker([&] { rc = driver.openReader(nullptr); });
  EXPECT_EQ(rc, -1) << "a state-0 report ends the wait unsuccessfully";
  EXPECT_LE(took, 400ms);
  EXPECT_TRUE(driver.isReaderConnected()) << "as after a time-out";
}

// Twenty alternating reports, 2 for even and 0 for odd i, are queued before the loop runs.
// Comparing the whole list catches a lost, merged or swapped report, which a look at the final
// state would miss.
TEST_P(SrDriverTest, StateReportsKeepTheirOrder) {
  rec.states.clear();
  for (int i = 0; i < 20; ++i) driver.onReaderStateChangeState("SR-Reader-01", i % 2 ? 0 : 2);
  platform::RunLoop::main().runFor(1s);
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i % 2 ? 0 : 2);
  EXPECT_EQ(rec.seen(), want);
}

// A second start during a scan must not reach the transport; after a stop, a start counts again,
// so the total goes from 1 to 2. The device list has reached the delegate by the time listDevices
// returns, without a turn of the main loop.
TEST_P(SrDriverTest, ScanAndDeviceList) {
  driver.startScanReader();
  driver.startScanReader();
  EXPECT_EQ(transport.scans, 1);
  driver.stopScanReader();
  driver.startScanReader();
  EXPECT_EQ(transport.scans, 2);
  transport.listDevices({transport.path()});
  EXPECT_EQ(rec.lists, std::vector<std::size_t>{1});
  driver.myReader().stopScan();
}

// Model and date are cut from the serial text. In "1A3B5C7D9E" the first character is the model,
// "A3B" read as hex gives 2619, and the next digit 5 is appended, making "26195". A silent reader
// yields ten F's, and the same steps give "F" and "4095" followed by "15".
TEST_P(SrDriverTest, QueriesOfAPlainSrReader) {
  std::string factory, ver, sn, model, date;
  float volts = 0;
  runOnWorker([&] {
    factory = driver.getFactory();
    ver = driver.getVer();
    sn = driver.getSn();
    model = driver.getModel();
    date = driver.getProductDate();
    volts = driver.getVoltage();
  });
  EXPECT_EQ(factory, "SR");
  EXPECT_EQ(ver, "V2.0.3");
  EXPECT_EQ(sn, "1A3B5C7D9E");
  EXPECT_EQ(model, "1");
  EXPECT_EQ(date, "26195");  // A3B = 2619, 5
  // About (4.05 - 3.4) / 1.3 = 0.5. The comparison is exact, so the expected value takes the same
  // path: a float widened to double, divided, then narrowed again.
  EXPECT_EQ(volts, static_cast<float>((static_cast<double>(4.05f) - 3.4) / 1.3000000000000003));

  transport.engine().setFault(Fault::Silence);
  runOnWorker([&] {
    sn = driver.getSn();
    model = driver.getModel();
    date = driver.getProductDate();
    volts = driver.getVoltage();
  });
  EXPECT_EQ(sn, "FFFFFFFFFF");
  EXPECT_EQ(model, "F");
  EXPECT_EQ(date, "409515");
  EXPECT_EQ(volts, -1);

  transport.engine().setFault(Fault::None);
  transport.engine().setSerial("1A3B");
  transport.engine().setVoltage(std::nan(""));
  runOnWorker([&] {
    date = driver.getProductDate();
    volts = driver.getVoltage();
  });
  EXPECT_EQ(date, "") << "a serial text under 5 characters";
  EXPECT_EQ(volts, -1) << "a NaN";
}

TEST_P(SrDriverTest, PassThroughAndSmallOperations) {
  std::uint8_t out[300];
  std::int32_t len = 0;
  int rc = 1;
  const Bytes apdu = hex("00b0000002");
  // Sets the simulated reader's reply to this exact command; the call must hand the four bytes
  // back unchanged and store their count in len.
  transport.engine().setApdu(apdu, hex("abcd9000"));
  runOnWorker([&] { rc = driver.cardTransmitApdulenResponseReslen(apdu.data(), apdu.size(), out, &len); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(test::toHex(Bytes(out, out + len)), "abcd9000");

  // Only a JSON object is accepted. The array and the malformed text are refused and leave the
  // earlier value in place, as the check on businessData() shows.
  EXPECT_TRUE(driver.setBusinessData(R"({"a":1})"));
  EXPECT_FALSE(driver.setBusinessData("[1]"));
  EXPECT_FALSE(driver.setBusinessData("{bad"));
  EXPECT_EQ(driver.businessData(), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(BTReaderDriver::replace(std::nullopt), "");
  // No reader has been opened in this test, so the filler is returned; the stack test below gets
  // the reader's name after opening.
  EXPECT_EQ(driver.device_sn(), "FFFFFFFFFF");
}

// Also covers SrDriverTest cases defined further down, because GoogleTest combines tests and
// parameters when it registers them at start-up.
INSTANTIATE_TEST_SUITE_P(Sr, SrDriverTest, ::testing::Values(false), [](const auto&) { return "SrMode"; });

// A suite of its own, so that these cases run with the telecom parameter and the plain SR cases do
// not.
class TelecomDriverTest : public DriverTest {};

// With SR mode off, a connected report makes the driver probe the reader, and the delegate still
// sees a single state 2. The serial check looks at the first ten characters only, so a longer text
// would pass as well.
TEST_P(TelecomDriverTest, ProbeAndQueriesOfATelecomReader) {
  driver.setReaderMode(false);
  driver.onReaderStateChangeState("TCRD", 2);
  platform::RunLoop::main().runFor(1s);
  EXPECT_TRUE(driver.telecomReader());
  EXPECT_EQ(driver.readerName(), std::optional<std::string>(std::string("TCRD")));
  EXPECT_EQ(rec.seen(), std::vector<int>{2});
  std::string factory, sn;
  runOnWorker([&] {
    factory = driver.getFactory();
    sn = driver.getSn();
  });
  EXPECT_EQ(factory, "TCRD");
  EXPECT_EQ(sn.substr(0, 10), "1A3B5C7D9E");
}

INSTANTIATE_TEST_SUITE_P(Telecom, TelecomDriverTest, ::testing::Values(true), [](const auto&) { return "TelecomMode"; });

// The probe blocks until its time-out; on virtual time that is exactly 2 s, and telecomReader()
// must stay false.
TEST_P(SrDriverTest, ProbeOfAnSrReaderOutsideSrModeFindsNoTelecomReader) {
  driver.setReaderMode(false);
  auto took = runOnWorker([&] { driver.isTelecomReader(); });
  EXPECT_EQ(took, 2s) << "the SR reader stays silent on the type-prefixed request";
  EXPECT_FALSE(driver.telecomReader());
}

// Without an account and with a 15-byte key, neither the manager address nor a key is kept. With
// an account and 16 bytes both are; counting(16) ends in 15, which is what encryptKey()[15] must
// show.
TEST(SrDriverCreation, KeysAccountsAndTheServerSeam) {
  platform::settings().reset();
  SimTransport transport{config()};
  std::atomic<int> refreshes{0};
  BTReaderDriver::setServerListRefresh([&](BTReaderDriver&) { ++refreshes; });
  {
    BTReaderDriver noAccount("10.0.0.1", 7000, std::nullopt, "pw", Bytes(15, 1), transport, logOptions());
    EXPECT_FALSE(noAccount.managerIP());
    EXPECT_FALSE(noAccount.myKey());
  }
  {
    BTReaderDriver withAccount("10.0.0.1", 7000, std::string("acct"), "pw", test::counting(16), transport,
                               logOptions());
    EXPECT_EQ(withAccount.managerIP(), std::optional<std::string>("10.0.0.1"));
    EXPECT_EQ(withAccount.managerPort(), 7000);
    ASSERT_TRUE(withAccount.myKey());
    EXPECT_EQ(withAccount.encryptKey()[15], 15);
    // The refresh may come after the constructor has returned, so the test polls for up to 100 *
    // 10 ms = 1 s. The count covers both drivers, so the one without an account must not have
    // added to it.
    for (int i = 0; i < 100 && refreshes == 0; ++i) platform::clock().sleepFor(10ms);
    EXPECT_EQ(refreshes, 1);
  }
  // The callback refers to the local counter, so it has to be removed before the test returns.
  BTReaderDriver::setServerListRefresh(nullptr);
}

// --- the whole stack: driver, command protocol, transport, simulated module ----

class DriverStackTest : public srtest::TransportTest {};

// Opens two modules in turn with one driver, to show that the write mode is chosen afresh from the
// reader's name at each opening and that a direct-write session leaves nothing behind for the next
// one.
TEST_F(DriverStackTest, KtReaderOpensWithDirectWritesAndAnswersCommands) {
  auto kt = addModule(settings("KT-Reader-01", "5A:52:00:00:00:11"));
  auto reader = std::make_shared<sim::sr::EngineReader>(config());
  kt->setReader(reader);
  auto sr = addModule(settings("kt-ReaderKT-02", "5A:52:00:00:00:12"));
  sr->setReader(std::make_shared<sim::sr::EngineReader>(config()));

  Recorder rec;
  BTReaderDriver driver("", 0, std::nullopt, "", std::nullopt, iscReaderTransport(), logOptions());
  driver.setDelegate(&rec);
  driver.setReaderMode(true);

  auto p = waitFound("KT-Reader-01");
  ASSERT_TRUE(p);
  EXPECT_EQ(driver.openReaderWithManager(p, central), 1);
  EXPECT_TRUE(isDirectWriteMode());
  for (int i = 0; i < 20 && rec.seen().empty(); ++i) run(100ms);
  EXPECT_EQ(rec.seen(), std::vector<int>{2});
  EXPECT_EQ(driver.device_sn(), "KT-Reader-01");

  std::string ver;
  std::uint8_t atr[64];
  std::int32_t len = 0;
  int rc = 1;
  float volts = 0;
  runOnWorker([&] {
    ver = driver.getVer();
    rc = driver.cardPoweronLength(atr, &len);
    volts = driver.getVoltage();
  });
  EXPECT_EQ(ver, "V2.0.3");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(len, 10);
  EXPECT_NEAR(volts, 0.5, 1e-6);

  // The A5 answer is larger than one notification: it arrives in pieces.
  Bytes a5 = hex("55aa0a00a500");
  for (int i = 0; i < 8; ++i) a5.push_back(static_cast<std::uint8_t>(i));
  // The check byte is the XOR of the bytes from a5 on. The 00 after it changes nothing and 0 ^ 1 ^
  // ... ^ 7 is 0, so the result is a5 again.
  std::uint8_t check = 0xA5;
  for (int i = 0; i < 8; ++i) check ^= static_cast<std::uint8_t>(i);
  a5.push_back(check);
  std::vector<std::uint8_t> resp(5000);
  std::uint16_t rlen = 0;
  runOnWorker([&] { rc = driver.myReader().readinfoPara_lenResponseResponse_len(a5.data(), a5.size(), resp, &rlen); });
  EXPECT_EQ(rc, 0);
  // 1303 bytes in all, so the pieces must have been joined before the call returned.
  EXPECT_EQ(rlen, 256 + 1024 + 16 + 7);

  driver.closeReader();
  run(2s);
  EXPECT_EQ(rec.seen().back(), 0);

  auto p2 = waitFound("kt-ReaderKT-02");
  ASSERT_TRUE(p2);
  EXPECT_EQ(driver.openReaderWithManager(p2, central), 1);
  EXPECT_FALSE(isDirectWriteMode()) << "credit-paced writes for other names (case-sensitive, KT first only)";
  // The list already ends in 0 from the close, so the loop waits for a new 2; testing for an empty
  // list would stop at once.
  for (int i = 0; i < 20 && rec.seen().back() != 2; ++i) run(100ms);
  std::string sn;
  runOnWorker([&] { sn = driver.getSn(); });
  EXPECT_EQ(sn, "1A3B5C7D9E");
  run(2s);
  driver.setDelegate(nullptr);
}

TEST_F(DriverStackTest, TelecomReaderIsProbedAndOpensTheCardThroughTheModule) {
  auto m = addModule(settings("TC-Reader-03", "5A:52:00:00:00:13"));
  m->setReader(std::make_shared<sim::sr::EngineReader>(config(true)));
  Recorder rec;
  BTReaderDriver driver("", 0, std::nullopt, "", std::nullopt, iscReaderTransport(), logOptions());
  driver.setDelegate(&rec);
  driver.setReaderMode(false);
  auto p = waitFound("TC-Reader-03");
  ASSERT_TRUE(p);
  EXPECT_EQ(driver.openReaderWithManager(p, central), 1);
  // Waits up to 4 s, because the probe has to finish before the connected report arrives.
  for (int i = 0; i < 40 && rec.seen().empty(); ++i) run(100ms);
  EXPECT_EQ(rec.seen(), std::vector<int>{2});
  EXPECT_TRUE(driver.telecomReader()) << "the probe ran before the connected report";
  const Bytes zero(16, 0);
  driver.myReader().setKey(zero.data());
  std::vector<std::uint8_t> out(300);
  std::uint16_t len = 0;
  int rc = 1;
  runOnWorker([&] {
    // The read works on a copy of the driver's info, so the result must be stored back with
    // setInfo; the mfrs check below reads it from the driver.
    DevInfo info = driver.info();
    rc = driver.myReader().read_dlwx0ResponseReslen(&info, out, &len);
    driver.setInfo(info);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(len, 35);
  EXPECT_EQ(driver.myReader().readerMode(), 2);
  // The explicit length of 4 means the field need not end in a NUL.
  EXPECT_EQ(std::string(driver.info().mfrs, 4), "TCRD");
  driver.setDelegate(nullptr);
}

}  // namespace
}  // namespace sr
