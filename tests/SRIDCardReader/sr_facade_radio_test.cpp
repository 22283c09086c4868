// The SR facade as the SR plugin drives it, over the simulated radio: the
// simulated SR module with the simulated SR reader behind it, found by the
// caller's own scan and handed over with its central manager; the simulated
// manager and SAM servers on loopback, named by the SR login settings.
#include <gtest/gtest.h>

#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/sr_id_card_reader.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "sim/servers/sr_sim_servers.h"
#include "sim/sr/engine_reader.h"
#include "platform/dispatch.h"
#include "tests/SRIDCardReader/protocol/sim_transport.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"
#include "tests/SRIDCardReader/transport/transport_fixture.h"

namespace {

using namespace std::chrono_literals;

// Collects what a card read reports. Both kinds of report are stored under one mutex, so a report
// may arrive on another thread while the test polls count().
class Plugin : public sr::SRIDCardReaderDelegate {
 public:
  bool implements(sr::SRDelegateOp op) const override {
    return op == sr::SRDelegateOp::SRsuccessBackWithData || op == sr::SRDelegateOp::SRfailedBackWithError;
  }
  void SRsuccessBackWithData(const platform::ble::PeripheralPtr&, const sr::SRResultData& d) override {
    std::lock_guard<std::mutex> lk(mu);
    results.push_back(d);
  }
  void SRfailedBackWithError(const platform::ble::PeripheralPtr&, const sr::SRError& e) override {
    std::lock_guard<std::mutex> lk(mu);
    failures.push_back(e);
  }
  // Failures count as well as results, so a read that ends in a success and an error also ends the
  // wait for two reports, and the expectations after it show what went wrong instead of the wait
  // running to its deadline.
  std::size_t count() const {
    std::lock_guard<std::mutex> lk(mu);
    return results.size() + failures.size();
  }
  mutable std::mutex mu;
  std::vector<sr::SRResultData> results;
  std::vector<sr::SRError> failures;
};

class FacadeRadioTest : public srtest::TransportTest {
 protected:
  // A simulated SR module with the simulated reader behind it.
  std::shared_ptr<sim::sr::SrModule> addReader(const std::string& name, const std::string& address) {
    auto s = settings(name, address);
    s.expectSequence = false;  // real frames, not a counting pattern
    auto module = addModule(s);
    module->setReader(std::make_shared<sim::sr::EngineReader>(sim::sr::ReaderConfig::fromSettings()));
    return module;
  }
  // A facade without servers whose own scan runs on the test's radio.
  std::unique_ptr<sr::SRIDCardReader> scanningFacade() {
    // An empty host, port 0 and no server list refresh leave this facade without servers. The
    // backend is set to the fixture's radio, so the facade's own scan sees the same modules that
    // addReader puts there.
    sr::SRIDCardReader::Options o;
    o.logOptions.directory = dir_;
    o.backend = radio;
    o.refreshServerList = false;
    return std::make_unique<sr::SRIDCardReader>("", 0, std::nullopt, "", "", o);
  }
};

// Reads the same card twice, each time with a new facade and another server set named in the
// settings. The connection counts at the end show that the second read went to the servers the
// settings named by then, not to those of the first.
TEST_F(FacadeRadioTest, ReadsTheCardOfTheSimulatedReaderThroughTheServersTheSettingsName) {
  clock.setMainThreadGrace(100ms);  // loopback servers are woken by the kernel
  sr::test::MainLoopGrace grace;
  auto module = addReader("SR-Reader-0001", "5A:52:00:00:00:01");
  // Both sets stay up for the whole test; a late connection to the first would therefore still be
  // counted during the second read.
  sim::servers::SimSrServerSet first(sim::servers::simSrServerConfigFromSettings());
  sim::servers::SimSrServerSet second(sim::servers::simSrServerConfigFromSettings());

  auto readWith = [&](sim::servers::SimSrServerSet& servers) {
    auto& s = platform::settings();
    sr::srLoginSettings();
    s.set(sr::login::kManagerHost, servers.manager().host());
    s.set(sr::login::kManagerPort, servers.manager().port());
    // Without this the second read would find the list file left by the first, and the wait for
    // the file below would end before this server set had delivered anything.
    std::filesystem::remove(sr::serverListFilePath());
    platform::UserDefaults::standard().removeObjectForKey("time");
    // Taken after the host and port are set, so the facade is built with the address of this
    // server set.
    const auto login = sr::srLoginSettings().srReader;
    sr::SRIDCardReader::Options o;
    o.logOptions.directory = dir_;
    auto facade = std::make_unique<sr::SRIDCardReader>(login.managerHost, login.managerPort,
                                                       login.account, login.password, login.key, o);
    Plugin plugin;
    facade->setDelegate(&plugin);
    platform::RunLoop::main().runUntil(platform::deadlineAfter(60s), [] {
      return sr::readServerListFile(sr::serverListFilePath()).has_value();
    });
    auto p = waitFound("SR-Reader-0001");
    EXPECT_TRUE(p);
    EXPECT_TRUE(facade->setLisentPeripheralWithCBManager(p, central));
    facade->startScaleCard(30);
    // Two reports make up one read: the text dictionary, then a block of 1024 bytes. The extra
    // second after the wait gives a surplus report time to arrive, so the size check means exactly
    // two.
    platform::RunLoop::main().runUntil(platform::deadlineAfter(120s), [&] { return plugin.count() >= 2; });
    run(1s);
    EXPECT_TRUE(plugin.failures.empty());
    // A fatal assertion leaves just this lambda, and it compiles there because the lambda returns
    // void. It also protects the two indexed accesses below from a short list.
    ASSERT_EQ(plugin.results.size(), 2u);
    const auto& dict = std::get<records::TextDictionary>(plugin.results[0]);
    EXPECT_EQ(dict.at("Dn"), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_FALSE(dict.at("Name").empty());
    EXPECT_EQ(std::get<sr::Bytes>(plugin.results[1]).size(), 1024u);
    EXPECT_TRUE(servers.sam().violations().empty());
    EXPECT_TRUE(module->violations().empty());
    // The session is closed and the loop run on while the facade and its delegate still exist, so
    // the next read can hand over the same reader again.
    facade->myReader().closeReader();
    run(3s);
  };
  readWith(first);
  EXPECT_EQ(first.sam().connections(), 1u);
  readWith(second);
  EXPECT_EQ(second.sam().connections(), 1u);
  EXPECT_EQ(first.sam().connections(), 1u);
}

}  // namespace

namespace {

class CentralStates : public sr::SRIDCardReaderDelegate {
 public:
  bool implements(sr::SRDelegateOp op) const override { return op == sr::SRDelegateOp::centralManagerState; }
  void centralManagerState(const std::string& s) override {
    std::lock_guard<std::mutex> lk(mu);
    states.push_back(s);
  }
  std::mutex mu;
  std::vector<std::string> states;
};

// Covers both ends of the search by name: a name that no module advertises, which must use up the
// full ten seconds, and one that does, which must end in an open session.
TEST_F(FacadeRadioTest, FindsTheReaderByNameWithItsOwnScanOrGivesUpAfterTenSeconds) {
  addReader("SR-Reader-0001", "5A:52:00:00:00:01");
  auto own = scanningFacade();
  auto& facade = *own;
  CentralStates plugin;
  facade.setDelegate(&plugin);

  sr::SRMyPeripheral missing;
  missing.setAdvName("SR-Reader-9999");
  // The span is measured on the platform clock, the one the facade's wait is expected to follow:
  // no shorter than 10 s, and less than half a second over.
  const auto t0 = platform::clock().now();
  EXPECT_FALSE(facade.setLisentPeripheral(missing));
  const auto took = platform::clock().now() - t0;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 10s + 500ms);

  sr::SRMyPeripheral entry;
  // The entry carries nothing but a name, with no peripheral object in it, so the facade has to
  // get the device from its own scan.
  entry.setAdvName("SR-Reader-0001");
  EXPECT_TRUE(facade.setLisentPeripheral(entry));
  ASSERT_TRUE(facade.currentDevice());
  EXPECT_EQ(facade.currentDevice()->name(), "SR-Reader-0001");
  EXPECT_EQ(facade.readerStateValue(), 2);
  {
    std::lock_guard<std::mutex> lk(plugin.mu);
    EXPECT_FALSE(plugin.states.empty());
    // The expectation above does not stop the test, and front() on an empty vector is undefined,
    // hence the second check.
    if (!plugin.states.empty()) EXPECT_EQ(plugin.states.front(), "on");
  }
  facade.myReader().closeReader();
  run(3s);
}

}  // namespace

namespace {

// Starts a second hand-over of reader A from the moment the first session
// is reported closed, i.e. while a hand-over of reader B is closing it.
class HandOverOnClose : public sr::SRIDCardReaderDelegate {
 public:
  std::function<void()> onFirstClose;
  bool implements(sr::SRDelegateOp op) const override { return op == sr::SRDelegateOp::readerStateBack; }
  void readerStateBack(const std::string& state) override {
    // The exchange makes this a one-time trigger: the first "false" finds closed_ unset and runs
    // the callback, later ones find it set. A "false" that came before onFirstClose was assigned
    // would use up the trigger, so the callback has to be in place before the session is closed.
    if (state == "false" && !closed_.exchange(true) && onFirstClose) onFirstClose();
  }

 private:
  std::atomic<bool> closed_{false};
};

// A hand-over that arrives while another one closes the open session waits
// for that close (and then for that connection) before it takes the reader
// over in its turn: both are connected, one after the other.
TEST_F(FacadeRadioTest, AHandOverWaitsForTheCloseOfAnotherHandOver) {
  sr::test::MainLoopGrace grace;
  addReader("SR-Reader-0001", "5A:52:00:00:00:01");
  addReader("SR-Reader-0002", "5A:52:00:00:00:02");
  auto own = scanningFacade();
  auto& facade = *own;
  HandOverOnClose plugin;
  facade.setDelegate(&plugin);
  auto a = waitFound("SR-Reader-0001");
  auto b = waitFound("SR-Reader-0002");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(facade.setLisentPeripheralWithCBManager(a, central));

  // Held by shared pointer because the detached thread writes to it and may outlast the test body.
  // The time is a plain field: it is written before done is set, so it may be read once done is
  // seen true.
  struct Outcome {
    std::atomic<bool> done{false}, result{false};
    platform::TimePoint at;
  };
  auto again = std::make_shared<Outcome>();
  // The report comes while the hand-over of B is closing the session. Handing over A right here
  // would block the very close it has to wait for, so it gets a thread of its own, with its own
  // copies of the peripheral and the central.
  plugin.onFirstClose = [&facade, again, a, this] {
    platform::detachThread("test.handOverA", [&facade, again, a, central = central] {
      again->result = facade.setLisentPeripheralWithCBManager(a, central);
      again->at = platform::clock().now();
      again->done = true;
      // An empty task turns the main loop once more, so the wait on done is looked at again
      // without delay.
      platform::RunLoop::main().post([] {});
    });
  };
  const auto t0 = platform::clock().now();
  bool toB = false;
  sr::test::runOnWorker([&] { toB = facade.setLisentPeripheralWithCBManager(b, central); });
  platform::RunLoop::main().runUntil(platform::deadlineAfter(30s), [&] { return again->done.load(); });
  ASSERT_TRUE(again->done.load());
  EXPECT_TRUE(toB) << "the hand-over of B was disturbed";
  EXPECT_TRUE(again->result.load()) << "the hand-over of A during B's close failed";
  // Counted from before the hand-over of B, so it covers the close of A, the connection of B and
  // the return to A. Had one of them waited for a 10 s time-out, the sum would be over the limit.
  EXPECT_LT(again->at - t0, 8s) << "A waited for a time-out";
  EXPECT_EQ(facade.readerStateValue(), 2);
  EXPECT_EQ(a->state(), platform::ble::PeripheralState::Connected);
  // The second hand-over of A came last and took the session from B, so A ends up connected and B
  // does not.
  EXPECT_NE(b->state(), platform::ble::PeripheralState::Connected);
  facade.myReader().closeReader();
  run(3s);
}

}  // namespace
