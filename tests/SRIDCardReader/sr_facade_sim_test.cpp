// The facade's SIM operations end to end: SRIDCardReader, its session
// driver and command protocol, over a transport with the simulated SR reader
// behind it and the simulated SIM card in the reader's slot, on a driven
// clock. Codes, the card's files afterwards, and the card's APDU log.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/sr_id_card_reader.h"
#include "platform/bluetooth/backend.h"
#include "platform/run_loop.h"
#include "sim/radio/default_devices.h"
#include "sim/radio/sim_radio.h"
#include "tests/SRIDCardReader/protocol/sim_transport.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using sim::sr::SimCardSpec;

constexpr const char* kIccid = "89990000000000012345";
// Fifteen digits, the length the write accepts; a value with one digit less is refused in
// BadValuesSendNothing.
constexpr const char* kImsi = "460001234567890";
constexpr const char* kSms = "13800100500";
constexpr const char* kMsisdn = "13912345678";

// Records the SIM reports.
class SimPlugin : public SRIDCardReaderDelegate {
 public:
  // One flat record for all kinds of report. Fields a report does not carry stay empty or 0, so
  // check op before reading meaning into the others: a writeCardResult of 0 also stands in reports
  // that wrote nothing.
  struct Report {
    std::string op, code, text, iccid, imsi;
    int writeCardResult = 0;
  };
  bool implements(SRDelegateOp op) const override {
    return op != SRDelegateOp::readMobileCardSNSuccessBackWithData;  // one operation left out
  }
  void ReadICCIDsuccessBackWithData(const SRIDReadCardInfo& r, const SRResultData& d) override {
    add("ReadICCID", r, d);
  }
  void ReadIMSIsuccessBackWithData(const SRIDReadCardInfo& r, const SRResultData& d) override { add("ReadIMSI", r, d); }
  void writeCardResultBackWithData(const SRIDReadCardInfo& r, const SRResultData& d) override {
    add("writeCardResult", r, d);
    // add() has released the mutex by now, so the facade is not called with it held and reports
    // caused by the close can still be stored.
    if (closeInside) facade->closeReader();  // a call from inside the turn
  }
  void readCardMSGNumberSuccessBackWithData(const std::string& t, const SRResultData& d) override {
    addText("MSGNumber", t, d);
  }
  void readPhoneNumberSuccessBackWithData(const std::string& t, const SRResultData& d) override {
    addText("PhoneNumber", t, d);
  }
  void readMobileCardSNSuccessBackWithData(const std::string& t, const SRResultData& d) override {
    addText("SN", t, d);
  }
  std::vector<Report> snapshot() const {
    std::lock_guard<std::mutex> lk(mu);
    return reports;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lk(mu);
    return reports.size();
  }

  // Both are plain fields, to be set before the operation that reads them is started.
  bool closeInside = false;
  SRIDCardReader* facade = nullptr;

 private:
  // The record is copied into plain strings at the time of the report, because the facade reuses
  // its record and later operations change it. Missing values become empty strings.
  void add(const std::string& op, const SRIDReadCardInfo& r, const SRResultData& d) {
    Report rep{op, codeOf(d), "", r.ICCID().value_or(""), r.imsi().value_or(""), r.writeCardResult()};
    std::lock_guard<std::mutex> lk(mu);
    reports.push_back(rep);
  }
  void addText(const std::string& op, const std::string& t, const SRResultData& d) {
    std::lock_guard<std::mutex> lk(mu);
    reports.push_back({op, codeOf(d), t, "", "", 0});
  }
  // The result data is a variant; when it holds something other than a string the code is reported
  // as empty instead of throwing.
  static std::string codeOf(const SRResultData& d) {
    const auto* s = std::get_if<std::string>(&d);
    return s ? *s : std::string();
  }
  mutable std::mutex mu;
  std::vector<Report> reports;
};

// A central that connects the first peripheral it discovers: the reader a
// plugin hands to the facade, connected as the Bluetooth stack leaves it.
class Connector : public platform::ble::CentralManagerDelegate {
 public:
  // Scanning starts from the state callback, since a central is not ready to scan until it has
  // reported that it is powered on.
  void centralManagerDidUpdateState(platform::ble::CentralManager& c) override {
    if (c.state() == platform::ble::CentralState::PoweredOn) c.scanForPeripheralsWithServicesOptions();
  }
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(platform::ble::CentralManager& c,
                                                                const platform::ble::PeripheralPtr& p,
                                                                const platform::ble::AdvertisementData&,
                                                                int) override {
    // A peripheral can be discovered more than once; the first one is kept and connected, and
    // later discoveries are ignored.
    if (peripheral) return;
    peripheral = p;
    c.stopScan();
    c.connectPeripheralOptions(p);
  }
  platform::ble::PeripheralPtr peripheral;
};

// Leaves each test with a reader already connected and handed over, so operations can start at
// once. Operations go through transport_, while the radio serves to obtain a real peripheral
// object and central for the hand-over.
class FacadeSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main loop is shared by the whole process, so tasks left by an earlier test are dropped
    // before the new clock drives it.
    platform::RunLoop::main().cancelAll();
    clock_.setMainThreadGrace(50ms);
    // Has to come before the central is created, so that the central is built on the simulated
    // radio.
    platform::ble::setDefaultBackend(radio_);
    radio_->addPeripheral(sim::radio::transparentUartReader("SR-Reader-01", "5A:52:00:00:00:09"));
    central_ = platform::ble::CentralManager::create(&connector_);
    // The pointer is tested first, because the loop turns several times before anything is
    // discovered.
    platform::RunLoop::main().runUntil(platform::deadlineAfter(10s), [&] {
      return connector_.peripheral && connector_.peripheral->state() == platform::ble::PeripheralState::Connected;
    });
    ASSERT_TRUE(connector_.peripheral);
    SRIDCardReader::Options o;
    // The facade gets a bare pointer, so the transport must outlive it; the order of the members
    // below sees to that as well.
    o.transport = &transport_;
    o.refreshServerList = false;
    facade_ = std::make_unique<SRIDCardReader>("", 0, std::nullopt, "", "", o);
    facade_->setDelegate(&plugin_);
    plugin_.facade = facade_.get();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
    // session.
    ASSERT_TRUE(facade_->setLisentPeripheralWithCBManager(connector_.peripheral, central_));
    ASSERT_TRUE(facade_->connectStatus());
  }
  void TearDown() override {
    // The facade goes first, while transport, central and clock still exist, and the loop then
    // runs 5 s for work it left behind. The central follows in the same way, and the default
    // backend is put back last, once nothing here uses it.
    facade_.reset();
    platform::RunLoop::main().runFor(5s);
    central_.reset();
    platform::RunLoop::main().runFor(1s);
    platform::RunLoop::main().cancelAll();
    platform::ble::setDefaultBackend(nullptr);
  }
  sim::sr::SimCard& card() { return transport_.engine().simCard(); }
  // Clearing the log after the insertion means that log checks see just the commands of the
  // operations that follow.
  void insert(const SimCardSpec& spec) {
    card().insert(spec);
    card().clearLog();
  }
  // Counts are cumulative over the test, so a caller passes the total it expects, such as before +
  // 1. The count is read again after the loop, which tells a deadline that passed from a report
  // that came.
  bool waitReports(std::size_t n, platform::Duration limit = 120s) {
    platform::RunLoop::main().runUntil(platform::deadlineAfter(limit), [&] { return plugin_.count() >= n; });
    return plugin_.count() >= n;
  }
  // Needs at least one report, since back() on an empty vector is undefined; call it after a
  // successful waitReports. It returns a copy because the snapshot is a temporary.
  SimPlugin::Report last() { return plugin_.snapshot().back(); }
  // A synchronous operation, run off the main thread while the main loop turns.
  template <class Fn>
  void sync(Fn fn) {
    // The synchronous calls block their thread, and the work they wait for needs the main loop to
    // turn; called directly from the test they would hold up that loop.
    test::runOnWorker(fn, 300s);
  }

  // Members are destroyed in reverse order, so the facade goes before the plugin, the central, the
  // transport and the clock it uses. Keep it last, and keep the clock before the scope that
  // installs it.
  test::TempDataDir data_;
  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  test::SimTransport transport_{sim::sr::ReaderConfig::fromSettings()};
  std::shared_ptr<sim::radio::SimRadio> radio_ = std::make_shared<sim::radio::SimRadio>();
  Connector connector_;
  std::shared_ptr<platform::ble::CentralManager> central_;
  SimPlugin plugin_;
  std::unique_ptr<SRIDCardReader> facade_;
};

// The starting point for most cards here: the simulator's default card with a known ICCID, which
// the blank check accepts as unwritten.
SimCardSpec blank() {
  SimCardSpec s = sim::sr::defaultSimCard();
  s.iccid = kIccid;
  return s;
}
SimCardSpec issued() {
  SimCardSpec s = blank();
  s.imsi = kImsi;
  s.smsCentre = kSms;
  s.msisdn = kMsisdn;
  return s;
}

// Puts one card after another into the slot and checks each in two ways: the asynchronous check,
// whose code comes through the delegate, and readCardInfo, which returns a record. The two use
// different codes: for an issued card the check says "1" where the record says "-2".
TEST_F(FacadeSimTest, BlankCardCheckByCardState) {
  struct Case {
    const char* name;
    SimCardSpec spec;
    std::string check, info, info2;  // readSimICCID; readCardInfo("3"); readCardInfo("2")
    bool iccid;
  };
  SimCardSpec noCard = blank();
  noCard.faults.noCard = true;
  SimCardSpec usimWritten = blank();
  SimCardSpec noUsim = blank();
  // The one case in which the argument of readCardInfo changes the answer: "3" still gives "0" for
  // a card without this directory, while "2" gives "-2".
  noUsim.usimDirectory = false;
  SimCardSpec shortRead = blank();
  // An incomplete answer must not be taken for an empty file: the card counts as written, with the
  // same codes as the issued one.
  shortRead.faults.shortImsiRead = true;
  SimCardSpec padded = blank();
  padded.iccid = "8999000000000001234";
  const Case cases[] = {
      {"blank", blank(), "0", "0", "0", true},
      {"issued", issued(), "1", "-2", "-2", true},
      {"no 7FF0", noUsim, "1", "0", "-2", true},
      {"short IMSI read", shortRead, "1", "-2", "-2", true},
      {"no card", noCard, "-3", "-3", "-3", false},
      {"19-digit ICCID", padded, "0", "0", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert(c.spec);
    // Reports of the earlier cases are still in the list, so the wait is for one more than there
    // are now.
    const auto before = plugin_.count();
    // The returned 0 says that the check was started, not how it ended. It is 0 even with no card
    // in the slot; the "-3" comes in the report.
    EXPECT_EQ(facade_->readSimICCID(""), 0);
    ASSERT_TRUE(waitReports(before + 1));
    const auto r = last();
    EXPECT_EQ(r.op, "ReadICCID");
    EXPECT_EQ(r.code, c.check);
    if (c.iccid) {
      // The card stores the ICCID as pairs of digits, so an odd length leaves one half byte of
      // filler. The 19 digits ending in 1234 are therefore read back as 20 characters ending in
      // 1234f.
      const std::string expected = c.spec.iccid.size() == 19 ? "8999000000000001234f" : kIccid;
      EXPECT_EQ(r.iccid, expected);
    } else {
      EXPECT_EQ(r.iccid, "");
    }
    EXPECT_FALSE(card().powered()) << "powered off after the check";

    // readCardInfo reuses its record while the reader stays connected: take
    // each code as it comes.
    std::string info, info2;
    std::shared_ptr<SRIDReadCardInfo> r1, r2;
    sync([&] {
      r1 = facade_->readCardInfo("3");
      info = r1->retCode().value_or("");
      r2 = facade_->readCardInfo("2");
      info2 = r2->retCode().value_or("");
    });
    EXPECT_EQ(r1, r2) << "one record, reused";
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(info2, c.info2);
    EXPECT_FALSE(card().powered());
  }
}

// Follows one card from blank to issued. Each step waits for a higher total of reports, from 1 to
// 5, so the operations run one after the other.
TEST_F(FacadeSimTest, WriteThenReadBack) {
  insert(blank());
  EXPECT_TRUE(facade_->writeSimCardWithNo(std::string(kImsi), std::string(kSms)));
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(last().op, "writeCardResult");
  EXPECT_EQ(last().writeCardResult, 0);
  EXPECT_FALSE(card().powered());
  // Looks into the simulated card's files directly, so a write is not confirmed by the same facade
  // code that made it. The IMSI is checked in two places, the SIM file and the USIM one, since the
  // write has to fill both.
  const auto d = card().decode();
  EXPECT_EQ(d.imsi, kImsi);
  EXPECT_EQ(d.imsiUsim, kImsi);
  EXPECT_EQ(d.smsCentre, kSms);
  EXPECT_FALSE(d.blank);
  EXPECT_TRUE(card().violations().empty());

  // Read back through the facade.
  facade_->readIMSI();
  ASSERT_TRUE(waitReports(2));
  EXPECT_EQ(last().op, "ReadIMSI");
  EXPECT_EQ(last().code, "1");
  EXPECT_EQ(last().imsi, kImsi);
  EXPECT_EQ(facade_->imsi(), kImsi);
  facade_->readCardMSGNumber();
  ASSERT_TRUE(waitReports(3));
  EXPECT_EQ(last().op, "MSGNumber");
  EXPECT_EQ(last().text, kSms);
  EXPECT_EQ(last().code, "1");

  // The same card again: the blank check now says written, a second write is refused.
  facade_->readSimICCID("");
  ASSERT_TRUE(waitReports(4));
  EXPECT_EQ(last().code, "1");
  // Uses an IMSI that differs from the first, so that an overwrite would show in the decoded card.
  facade_->writeSimCardWithNo(std::string("460009999999999"), std::string(kSms));
  ASSERT_TRUE(waitReports(5));
  EXPECT_EQ(last().writeCardResult, -2);
  EXPECT_EQ(card().decode().imsi, kImsi) << "the issued card keeps its IMSI";
}

// Each fault must leave both the IMSI and the SMS centre empty, so a write that fails early does
// not go on to leave half an issued card. The result is -3 with no card in the slot and -1 for the
// other three.
TEST_F(FacadeSimTest, WriteFaults) {
  struct Case {
    const char* name;
    SimCardSpec spec;
    int result;
    std::string imsiAfter, smsAfter;
  };
  SimCardSpec refused = blank();
  refused.faults.writeRefused = true;
  SimCardSpec select9000 = blank();
  // A GSM SELECT that succeeds answers 9FXX, with the length of the data to fetch. A plain 9000 is
  // a success word for other commands but not what the script expects here, so the write stops
  // with -1.
  select9000.faults.selectAnswers9000 = true;
  SimCardSpec noCard = blank();
  noCard.faults.noCard = true;
  SimCardSpec pulled = blank();
  pulled.faults.removedAfter = 5;  // inside the SMS-centre script
  const Case cases[] = {
      {"write refused", refused, -1, "", ""},
      {"SELECT answered 9000", select9000, -1, "", ""},
      {"no card", noCard, -3, "", ""},
      {"pulled out", pulled, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert(c.spec);
    const auto before = plugin_.count();
    facade_->writeSimCardWithNo(std::string(kImsi), std::string(kSms));
    ASSERT_TRUE(waitReports(before + 1));
    EXPECT_EQ(last().writeCardResult, c.result);
    const auto d = card().decode();
    EXPECT_EQ(d.imsi, c.imsiAfter);
    EXPECT_EQ(d.smsCentre, c.smsAfter);
  }
}

// Values are checked before the reader is touched. A bad or missing IMSI gives -2, a bad or
// missing SMS centre -1. Commas and exclamation marks matter because the commands are sent as
// script text, in which they have a meaning of their own.
TEST_F(FacadeSimTest, BadValuesSendNothing) {
  insert(blank());
  // Taken after the setup, whose own traffic must not count.
  const std::size_t writesBefore = transport_.writes;
  struct Case {
    std::optional<std::string> imsi, sms;
    int result;
  } cases[] = {
      {std::string("46000123456789"), std::string(kSms), -2},      // 14 digits
      {std::string("46000123456789!"), std::string(kSms), -2},     // a script character
      {std::string(kImsi), std::string("1380010050,S,,9000"), -1},  // script text in the number
      {std::nullopt, std::string(kSms), -2},
      {std::string(kImsi), std::nullopt, -1},
  };
  // A refused write is still reported through the delegate, so a caller waiting for the result
  // gets an answer.
  for (const auto& c : cases) {
    const auto before = plugin_.count();
    facade_->writeSimCardWithNo(c.imsi, c.sms);
    ASSERT_TRUE(waitReports(before + 1));
    EXPECT_EQ(last().writeCardResult, c.result);
  }
  std::string insert1, insert2, imsiW, smsW;
  sync([&] {
    // Sixteen digits, one too many for an IMSI: refused with "-1". The next call has a valid IMSI
    // and a comma in the phone number, which gives "-13", so the two refusals can be told apart.
    insert1 = facade_->insertCardIccidImsiNumber(std::string("!A0A40000023F00,S,,9FXX"), kIccid,
                                                 std::string("4600012345678901"), std::string(kMsisdn));
    insert2 = facade_->insertCardIccidImsiNumber(std::string("!A0A40000023F00,S,,9FXX"), kIccid,
                                                 std::string(kImsi), std::string("1391234567,"));
    // Here "0" means that the value was refused, whereas insertCardIccidImsiNumber answers "0" for
    // full success.
    imsiW = std::to_string(facade_->writeIMSI(std::string("46000")));
    smsW = std::to_string(facade_->writeMSGNumberNumber(std::string("138"), 0));
  });
  EXPECT_EQ(insert1, "-1");
  EXPECT_EQ(insert2, "-13");
  EXPECT_EQ(imsiW, "0");
  EXPECT_EQ(smsW, "0");
  // The APDU log holds card commands and would not by itself show that the card had been powered
  // on; the unchanged count of transport writes covers that too.
  EXPECT_TRUE(card().apduLog().empty());
  EXPECT_EQ(transport_.writes.load(), static_cast<int>(writesBefore)) << "not even a power-on";
}

// The script carries the SMS centre, while the ICCID is there to be compared with the card and is
// not written. Afterwards the files are decoded directly and the phone number is read again
// through the facade.
TEST_F(FacadeSimTest, InsertCardWritesAndVerifies) {
  insert(blank());
  const std::string script = *smsCentreScript(kSms);
  std::string code, other, again;
  sync([&] {
    // The wrong ICCID comes first, while the card is still blank: the correct call after it can
    // succeed only if this one left the card unissued.
    other = facade_->insertCardIccidImsiNumber(script, "89990000000000099999", std::string(kImsi),
                                               std::string(kMsisdn));
    code = facade_->insertCardIccidImsiNumber(script, kIccid, std::string(kImsi), std::string(kMsisdn));
  });
  EXPECT_EQ(other, "-2") << "another card in the slot";
  EXPECT_EQ(code, "0");
  const auto d = card().decode();
  EXPECT_EQ(d.imsi, kImsi);
  EXPECT_EQ(d.smsCentre, kSms);
  EXPECT_EQ(d.msisdn, kMsisdn);
  EXPECT_FALSE(card().powered()) << "full success powers the card off";
  facade_->readPhoneNumber();
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(last().op, "PhoneNumber");
  EXPECT_EQ(last().text, kMsisdn);

  // An issued card refuses the IMSI write: "-6", the card stays powered.
  sync([&] { again = facade_->insertCardIccidImsiNumber(script, kIccid, std::string(kImsi), std::string("")); });
  EXPECT_EQ(again, "-6");
  EXPECT_TRUE(card().powered());
}

// Both writes are asked for before the main loop turns again, so the second has to wait for its
// turn. The results prove the order: 0 for the first, then -2 because the second finds a card that
// already has an IMSI.
TEST_F(FacadeSimTest, TwoWritesAtOnceAreNotInterleaved) {
  insert(blank());
  facade_->writeSimCardWithNo(std::string(kImsi), std::string(kSms));
  facade_->writeSimCardWithNo(std::string("460009999999999"), std::string("13900000000"));
  ASSERT_TRUE(waitReports(2));
  const auto reports = plugin_.snapshot();
  EXPECT_EQ(reports[0].writeCardResult, 0);
  EXPECT_EQ(reports[1].writeCardResult, -2);  // the card is issued by then
  // Each power-on starts a run that ends in its power-off before the next:
  // read the log as runs of SELECT ... UPDATE with no foreign SELECT between.
  const auto log = card().apduLog();
  std::size_t updates = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The rfind at position 0 tests for a prefix. A0DC is the GSM command UPDATE RECORD, which
    // acts on the file selected last. If the other write could slip a SELECT in between, the
    // record would go to the wrong file, so the entry just before must be the SELECT of 6F42.
    if (log[i].apdu.rfind("A0DC", 0) == 0) {
      ++updates;
      // Keeps i - 1 from wrapping around, should the log open with an UPDATE.
      ASSERT_GE(i, 1u);
      EXPECT_EQ(log[i - 1].apdu, "A0A40000026F42") << "the SMS-parameter SELECT right before its UPDATE";
    }
  }
  // Without this count the loop above would pass on a log that holds no UPDATE at all.
  EXPECT_EQ(updates, 2u);
  EXPECT_TRUE(card().violations().empty());
  EXPECT_EQ(card().decode().imsi, kImsi);
}

// The report is delivered while the write still holds its turn on the reader. A close that waited
// for that turn from in here would wait for itself.
TEST_F(FacadeSimTest, CloseReaderFromInsideTheReportDoesNotDeadlock) {
  insert(blank());
  plugin_.closeInside = true;
  facade_->writeSimCardWithNo(std::string(kImsi), std::string(kSms));
  ASSERT_TRUE(waitReports(1));
  // The turn closes the reader (1 s), then powers the card off; a later
  // operation still gets its turn.
  std::shared_ptr<SRIDReadCardInfo> info;
  // With the reader closed the code may be an error, so the test asks just for some code: it shows
  // that the operation got its turn and returned.
  sync([&] { info = facade_->readCardInfo("3"); });
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->retCode().value_or("").empty());
}

// ---- Overlaps on the one reader

// A close asked from inside one operation's report while another operation
// waits for its turn: the reader stays open for that one and closes after it.
TEST_F(FacadeSimTest, ACloseAskedDuringAnotherOperationFollowsIt) {
  insert(blank());
  plugin_.closeInside = true;  // the write's report closes the reader
  facade_->writeSimCardWithNo(std::string(kImsi), std::string(kSms));
  // Asked for while the write is still under way, so it is already waiting when the write's report
  // asks for the close.
  facade_->readSimICCID("");
  ASSERT_TRUE(waitReports(2));
  const auto reports = plugin_.snapshot();
  EXPECT_EQ(reports[0].writeCardResult, 0);
  EXPECT_EQ(reports[1].op, "ReadICCID");
  EXPECT_EQ(reports[1].code, "1") << "the written card, read on the still open reader";
  EXPECT_EQ(reports[1].iccid, kIccid);
  EXPECT_EQ(transport_.handOvers, 1) << "not closed and opened again in between";
  // Long enough for the postponed close, which pauses for 1 s, to finish before the disconnects
  // are counted.
  platform::RunLoop::main().runFor(2s);
  EXPECT_EQ(transport_.disconnects, 1) << "closed once both were over";
  EXPECT_EQ(facade_->readerStateValue(), 0);
  EXPECT_FALSE(facade_->readerInUse());
}

// Two connections asked at once: one hand-over, both answered YES when it
// connects (a second hand-over would leave the first call waiting 10 s).
TEST_F(FacadeSimTest, TwoConnectionsAtOnceShareOneHandOver) {
  // SetUp leaves a session open, so it is closed first; otherwise there would be no new connection
  // for the two calls to share.
  sync([&] { facade_->closeReader(); });
  ASSERT_EQ(facade_->readerStateValue(), 0);
  const int before = transport_.handOvers;
  // Keeps the first connection under way long enough for the second call to arrive during it.
  transport_.connectDelayMs = 500;
  std::atomic<int> yes{0}, done{0};
  for (int i = 0; i < 2; ++i)
    platform::detachThread("test.connect", [&] {
      // The answer is counted before done, so yes is complete once done reaches 2. The locals are
      // captured by reference, which holds because the test waits for both threads.
      if (facade_->setLisentPeripheralWithCBManager(connector_.peripheral, central_)) ++yes;
      ++done;
      platform::RunLoop::main().post([] {});
    });
  const auto t0 = platform::clock().now();
  platform::RunLoop::main().runUntil(platform::deadlineAfter(30s), [&] { return done.load() == 2; });
  EXPECT_EQ(yes.load(), 2);
  // One shared connection takes the 500 ms set above plus some margin; a call left waiting for its
  // time-out would take 10 s.
  EXPECT_LT(platform::clock().now() - t0, 2s);
  EXPECT_EQ(transport_.handOvers - before, 1);
}

// The scan restart empties the connected list: while the reader's session is
// open it waits, and the scan's 1 s refresh skips its turns; with no reader
// connected it runs at once, as before.
TEST_F(FacadeSimTest, AScanRestartWaitsWhileTheReaderSessionIsOpen) {
  // The transport counts scan starts, so a restart that was held back shows as an unchanged
  // number, and one that ran as a higher one.
  const int scans0 = transport_.scans;
  facade_->refreshDeviceList();
  platform::RunLoop::main().runFor(3s);
  EXPECT_EQ(transport_.scans, scans0) << "no restart on an open session";
  EXPECT_EQ(facade_->btr().connectedList().size(), 1u);
  // A read still works on it.
  std::shared_ptr<SRIDReadCardInfo> info;
  sync([&] { info = facade_->readCardInfo("3"); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ICCID(), std::optional<std::string>(kIccid));
  // Closed: the restart that waited runs (on the main queue), then its
  // refresh every second (the close itself pauses 1 s).
  sync([&] { facade_->closeReader(); });
  EXPECT_GT(transport_.scans, scans0);
  EXPECT_TRUE(facade_->btr().connectedList().empty());
  const int restarted = transport_.scans;
  platform::RunLoop::main().runFor(3s);
  // Three seconds hold up to three refreshes; asking for two leaves room for where in the second
  // the window begins.
  EXPECT_GE(transport_.scans, restarted + 2);
  // Connected again: the refresh skips its turns while the session is open.
  ASSERT_TRUE(facade_->setLisentPeripheralWithCBManager(connector_.peripheral, central_));
  const int connectedAt = transport_.scans;
  platform::RunLoop::main().runFor(5s);
  EXPECT_EQ(transport_.scans, connectedAt);
  EXPECT_EQ(facade_->btr().connectedList().size(), 1u);
  // No reader: a restart runs at once.
  sync([&] { facade_->closeReader(); });
  // The refresh turns once a second, so one and a half seconds hold at least one turn after the
  // close.
  platform::RunLoop::main().runFor(1500ms);
  const int idle = transport_.scans;
  EXPECT_GT(idle, connectedAt) << "the refresh turns again";
  // With the refresh stopped and the main loop not run between here and the check, a higher count
  // can come only from the restart itself, inside the call.
  facade_->stopRefreshDeviceList();
  facade_->refreshDeviceList();
  EXPECT_GT(transport_.scans, idle) << "at once";
  facade_->btr().stopScan();
}

TEST_F(FacadeSimTest, OpenReaderByNameNeedsAnEntry) {
  // Starts as true, so the false below must have come from the call.
  bool opened = true;
  sync([&] { opened = facade_->openReader("SR-Reader-01"); });
  EXPECT_FALSE(opened) << "no device list yet";
  // The list is delivered through the main loop, hence the second that follows. From then on a
  // name can be looked up: one that is absent is refused, one that is present leads to a
  // connection request.
  transport_.listDevices({transport_.path()});
  platform::RunLoop::main().runFor(1s);
  sync([&] { opened = facade_->openReader("SR-Reader-99"); });
  EXPECT_FALSE(opened);
  // The last step checks that exactly one request reached the transport; the answer of openReader
  // is not looked at there.
  const int calls = transport_.connectDeviceCalls;
  sync([&] { opened = facade_->openReader("SR-Reader-01"); });
  EXPECT_EQ(transport_.connectDeviceCalls, calls + 1);
}

// Uses an issued card, so the queries have values to find. The first part calls the primitives
// between an explicit power-on and power-off, the rest goes through operations and helpers that
// need no card.
TEST_F(FacadeSimTest, PrimitivesAndFurtherOperations) {
  insert(issued());
  std::string apdu, odd, iccid, imsiQ;
  bool on = false;
  sync([&] {
    on = facade_->cardPoweron();
    odd = facade_->transmitAPDU("A0A4000002F");  // odd length: nothing sent
    iccid = facade_->queryUsimNo();
    // The returned string is a code, not the number: "-1" for this issued card. The IMSI that was
    // read is kept in the facade and fetched with imsi().
    imsiQ = facade_->queryImsi(false);
    apdu = facade_->execOneOrderSimCardNo("A0A40000023F00", "");
    facade_->cardPoweroff();
  });
  EXPECT_TRUE(on);
  EXPECT_EQ(odd, "");
  EXPECT_EQ(iccid, kIccid);
  EXPECT_EQ(imsiQ, "-1");
  EXPECT_EQ(facade_->imsi(), kImsi);
  EXPECT_EQ(apdu, "0");
  EXPECT_FALSE(card().powered());
  // An operation the delegate lacks runs to its end without a report.
  const auto before = plugin_.count();
  // The plugin does not claim this operation, so the first new report must belong to the one asked
  // for next. That report also shows that the silent operation gave up its turn.
  facade_->readMobileCardSN();
  facade_->readCardMSGNumber();
  ASSERT_TRUE(waitReports(before + 1));
  EXPECT_EQ(last().op, "MSGNumber");
  EXPECT_FALSE(card().powered());
  EXPECT_EQ(facade_->getSDKVersion(), "3.4");
  // An array is valid JSON too, but the business data has to be an object.
  EXPECT_FALSE(facade_->setBusinessData("[1]"));
  EXPECT_TRUE(facade_->setBusinessData("{\"a\":1}"));
  float v = 0;
  sync([&] { v = facade_->getVoltage(); });
  EXPECT_GE(v, 0.0f);
  EXPECT_LE(v, 1.0f);
  // Spaces are skipped and both letter cases are accepted: "0a 1B" gives the two bytes 0A and 1B.
  EXPECT_EQ(SRIDCardReader::hexStringToByte("0a 1B"), (Bytes{0x0A, 0x1B}));
  // One character that is not a hex digit voids the whole string; no partial result is given.
  EXPECT_FALSE(SRIDCardReader::hexStringToByte("0G"));
  // RSA without keys: no key, empty data.
  EXPECT_TRUE(SRIDCardReader::encryptInfo("text").empty()) << "no built-in key";
  EXPECT_FALSE(SRIDCardReader::keyStringToSecKeyRef("bm90IGEgY2VydGlmaWNhdGU="));
  // A null key yields an empty signature, so callers have to check for empty data.
  EXPECT_TRUE(SRIDCardReader::PKCSSignBytesSHA256withRSAPlainData(Bytes{1, 2}, nullptr).empty());
  facade_->setAppSecretKey("anything");
  SRDeviceInfo info;
  sync([&] { info = facade_->getDeviceInfo(); });
  EXPECT_EQ(info.Id(), "0000001A3B5C7D9E");
  EXPECT_EQ(info.deviceType(), "SR-10000-011");
  EXPECT_FALSE(facade_->isProcessing());
}

}  // namespace
}  // namespace sr
