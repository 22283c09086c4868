// The SR facade end to end as a plugin uses it: the session driver over a
// transport with the simulated SR reader behind it, the simulated manager and
// SAM servers on loopback, on a driven clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/servers/sealed_block.h"
#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/sr_id_card_reader.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "sim/servers/sr_sim_servers.h"
#include "tests/SRIDCardReader/protocol/sim_transport.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"

namespace sr {
namespace {

using namespace std::chrono_literals;
using sim::servers::SimSrServerConfig;
using sim::servers::SimSrServerSet;
using sim::servers::SrServerFault;

SimSrServerConfig serverConfig() { return sim::servers::simSrServerConfigFromSettings(); }

// Records what the facade reports, and on which thread.
class Plugin : public SRIDCardReaderDelegate {
 public:
  std::set<SRDelegateOp> ops = {SRDelegateOp::SRfailedBackWithError, SRDelegateOp::SRsuccessBackWithData,
                                SRDelegateOp::readerStateBack, SRDelegateOp::idCardInfoJsonStr};
  bool implements(SRDelegateOp op) const override { return ops.count(op) != 0; }

  struct Call {
    std::string op;
    SRResultData data;
    SRError error;
    bool mainThread;
    platform::TimePoint at{};  // when it came, on the test's clock
  };
  mutable std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::string> states;

  void SRfailedBackWithError(const platform::ble::PeripheralPtr&, const SRError& e) override {
    add({"SRfailed", {}, e, platform::isMainThread()});
  }
  void failedBackWithError(const platform::ble::PeripheralPtr&, const SRError& e) override {
    add({"failed", {}, e, platform::isMainThread()});
  }
  void SRsuccessBackWithData(const platform::ble::PeripheralPtr&, const SRResultData& d) override {
    add({"SRsuccess", d, {}, platform::isMainThread()});
  }
  void successBackWithData(const platform::ble::PeripheralPtr&, const SRResultData& d) override {
    add({"success", d, {}, platform::isMainThread()});
  }
  std::vector<std::string> jsons;
  void idCardInfoJsonStr(const std::string& t) override {
    std::lock_guard<std::mutex> lk(mu);
    jsons.push_back(t);
  }
  void readerStateBack(const std::string& s) override {
    std::lock_guard<std::mutex> lk(mu);
    states.push_back(s);
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lk(mu);
    return calls.size();
  }
  std::vector<Call> snapshot() const {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }

 private:
  void add(Call c) {
    c.at = platform::clock().now();
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(c));
  }
};

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RunLoop::main().cancelAll();
    clock_.setMainThreadGrace(100ms);  // loopback servers are woken by the kernel
    grace_.emplace();                  // after cancelAll, which drops fd sources
  }
  void TearDown() override {
    facade_.reset();
    platform::RunLoop::main().runFor(5s);
    platform::RunLoop::main().cancelAll();
  }

  // A facade pointed at the servers by the SR login settings, as a plugin builds it.
  std::unique_ptr<SRIDCardReader> makeFacade(bool refresh = true, std::function<void()> cardTextTaken = {}) {
    const auto login = srLoginSettings().srReader;
    SRIDCardReader::Options o;
    o.transport = &transport_;
    o.refreshServerList = refresh;
    o.cardTextTaken = std::move(cardTextTaken);
    auto f = std::make_unique<SRIDCardReader>(login.managerHost, login.managerPort, login.account,
                                              login.password, login.key, o);
    f->setDelegate(&plugin_);
    return f;
  }
  void pointAt(SimSrServerSet& set) {
    auto& s = platform::settings();
    srLoginSettings();
    s.set(login::kManagerHost, set.manager().host());
    s.set(login::kManagerPort, set.manager().port());
  }
  bool waitUntil(const std::function<bool()>& done, platform::Duration limit = 300s) {
    return platform::RunLoop::main().runUntil(platform::deadlineAfter(limit), done), done();
  }
  bool connect() { return facade_->setLisentPeripheralWithCBManager(nullptr, nullptr); }
  void waitForList() {
    ASSERT_TRUE(waitUntil([] { return readServerListFile(serverListFilePath()).has_value(); }, 60s));
  }

  test::TempDataDir data_;
  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  SimSrServerSet servers_{serverConfig()};
  test::SimTransport transport_{sim::sr::ReaderConfig::fromSettings()};
  Plugin plugin_;
  std::optional<test::MainLoopGrace> grace_;
  std::unique_ptr<SRIDCardReader> facade_;
};

TEST_F(FacadeTest, ReadsACardThroughTheServersTheSettingsName) {
  for (int pass = 0; pass < 2; ++pass) {
    SimSrServerSet other{serverConfig()};
    SimSrServerSet& used = pass == 0 ? servers_ : other;
    SimSrServerSet& unused = pass == 0 ? other : servers_;
    const auto loginsBefore = unused.sam().received().size();
    pointAt(used);
    platform::UserDefaults::standard().removeObjectForKey("time");
    std::filesystem::remove(serverListFilePath());
    facade_ = makeFacade();
    waitForList();
    ASSERT_TRUE(connect());
    EXPECT_EQ(facade_->readerStateValue(), 2);
    const auto callsBefore = plugin_.count();
    facade_->startScaleCard(30);
    ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= callsBefore + 2; }));
    platform::RunLoop::main().runFor(40s);  // the read timer was stopped
    auto calls = plugin_.snapshot();
    ASSERT_EQ(calls.size(), callsBefore + 2);
    ASSERT_EQ(calls[callsBefore].op, "SRsuccess");
    const auto& dict = std::get<records::TextDictionary>(calls[callsBefore].data);
    EXPECT_EQ(dict.at("Dn"), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_FALSE(dict.at("Name").empty());
    EXPECT_EQ(dict.at("Name").find(' '), std::string::npos);
    EXPECT_EQ(dict.at("CardNo").size(), 18u);
    EXPECT_FALSE(calls[callsBefore].mainThread);
    ASSERT_EQ(calls[callsBefore + 1].op, "SRsuccess");
    EXPECT_EQ(std::get<Bytes>(calls[callsBefore + 1].data), transport_.engine().config().portrait);
    EXPECT_TRUE(used.sam().violations().empty());
    EXPECT_TRUE(used.manager().violations().empty());
    EXPECT_EQ(unused.sam().received().size(), loginsBefore);
    facade_.reset();
  }
}

// Creation starts the server-list refresh in the background, only when asked
// to and only with a manager server: the manager is asked once and the list
// file written, with no read started.
TEST_F(FacadeTest, CreationRefreshesTheServerListOnlyWithAManager) {
  struct Case {
    const char* name;
    bool manager;
    bool refresh;
    bool asked;
  } cases[] = {
      {"manager, refresh", true, true, true},
      {"manager, no refresh", true, false, false},
      {"no manager", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = platform::settings();
    srLoginSettings();
    s.set(login::kManagerHost, c.manager ? servers_.manager().host() : std::string());
    s.set(login::kManagerPort, servers_.manager().port());
    platform::UserDefaults::standard().removeObjectForKey("time");
    std::filesystem::remove(serverListFilePath());
    const auto before = servers_.manager().connections();
    facade_ = makeFacade(c.refresh);
    platform::RunLoop::main().runFor(30s);
    EXPECT_EQ(servers_.manager().connections() - before, c.asked ? 1u : 0u);
    EXPECT_EQ(readServerListFile(serverListFilePath()).has_value(), c.asked);
    EXPECT_EQ(servers_.sam().connections(), 0u);
    facade_.reset();
  }
}

TEST_F(FacadeTest, FailuresCarryTheirMessageAndDelay) {
  struct Case {
    SrServerFault fault;
    int code;
    const char* message;
  } cases[] = {
      {SrServerFault::LoginRefused, -20, "其它错误"},
      {SrServerFault::LoginMalformed, -11, "后台认证失败"},
      // -5 moves on to the next server: the fall-backs, whose hosts are empty
      // by default, fail to connect, and the last try's -9 is reported.
      {SrServerFault::RelayStatus, -9, "连接后台失败"},
      {SrServerFault::BadSignature, 1003, "其它错误"},
  };
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  for (const auto& c : cases) {
    servers_.sam().setFault(c.fault);
    const auto before = plugin_.count();
    facade_->startScaleCard(30);
    ASSERT_TRUE(waitUntil([&] { return plugin_.count() > before; }));
    const auto call = plugin_.snapshot().back();
    EXPECT_EQ(call.op, "SRfailed");
    EXPECT_EQ(call.error.code, c.code);
    EXPECT_EQ(call.error.domain, c.message);
  }
}

TEST_F(FacadeTest, NoCardIsTriedTwiceOnTheSameServer) {
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  transport_.engine().setNoCard(true);
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() > 0; }));
  const auto call = plugin_.snapshot().back();
  EXPECT_EQ(call.error.code, -4);
  EXPECT_EQ(call.error.domain, "检测不到身份证");
  EXPECT_EQ(servers_.sam().connections(), 0u);
  EXPECT_EQ(platform::UserDefaults::standard().integerForKey("number"), 0);
}

TEST_F(FacadeTest, WithoutServersEveryTurnIsUsedThenReported) {
  auto config = serverConfig();
  config.fault = SrServerFault::Refuse;
  SimSrServerSet down(config);
  struct Case {
    std::string managerHost;
    int code;
    const char* message;
    std::size_t failedConnects;
  } cases[] = {
      // An unreachable manager, no list: fall-back A twice, B twice, each
      // with no host (the settings' defaults), so each fails to connect.
      {"127.0.0.1", -9, "连接后台失败", 4},
      // No manager and no address: -10 stops the rotation after two tries.
      {"", -10, "无可用后台", 0},
  };
  for (const auto& c : cases) {
    platform::CapturingLogSink logs(platform::LogLevel::Info);
    SRIDCardReader::Options o;
    o.transport = &transport_;
    o.refreshServerList = false;
    o.fallbackA = ServerAddress{"", 6000};
    o.fallbackB = ServerAddress{"", 6000};
    facade_ = std::make_unique<SRIDCardReader>(c.managerHost, down.manager().port(),
                                               std::string("zudizarerur"), "kod47Pzr-ex",
                                               "9F17B4E2C80A6D35F1E94B7C02A8D6F3", o);
    facade_->setDelegate(&plugin_);
    ASSERT_TRUE(connect());
    const auto before = plugin_.count();
    facade_->startScaleCard(30);
    ASSERT_TRUE(waitUntil([&] { return plugin_.count() > before; }));
    const auto call = plugin_.snapshot().back();
    EXPECT_EQ(call.error.code, c.code);
    EXPECT_EQ(call.error.domain, c.message);
    std::size_t failed = 0;
    for (const auto& line : logs.lines()) failed += line.find("连接服务器失败") != std::string::npos;
    EXPECT_EQ(failed, c.failedConnects) << c.managerHost;
    facade_.reset();
  }
}

TEST_F(FacadeTest, TimeOutMidRelayDropsTheLateResultsAndTriesNoMore) {
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  servers_.sam().setSlowMs(25000);  // each answer comes 25 s late
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() > 0; }));
  auto call = plugin_.snapshot().back();
  EXPECT_EQ(call.op, "SRfailed");
  EXPECT_EQ(call.error.code, -7);
  EXPECT_EQ(call.error.domain, "读卡超时");
  EXPECT_TRUE(call.mainThread);
  // The relay goes on to the end; what it delivers reaches nobody, and no
  // further try is made.
  platform::RunLoop::main().runFor(600s);
  EXPECT_EQ(plugin_.count(), 1u);
  EXPECT_EQ(servers_.sam().connections(), 1u);
}

TEST_F(FacadeTest, AnEarlierReadsTimerDoesNotCutTheNextOneShort) {
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  transport_.engine().setNoCard(true);
  facade_->startScaleCard(30);  // fails at once; its timer stays set for 30 s
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() == 1; }));
  transport_.engine().setNoCard(false);
  platform::RunLoop::main().runFor(5s);
  servers_.sam().setSlowMs(5000);  // the next read takes about 30 s
  facade_->startScaleCard(60);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= 3; }));
  auto calls = plugin_.snapshot();
  EXPECT_EQ(calls[1].op, "SRsuccess");
  EXPECT_EQ(calls[2].op, "SRsuccess");
  platform::RunLoop::main().runFor(60s);
  EXPECT_EQ(plugin_.count(), 3u);
}

// A read that ends with a result the delegate does not take is answered
// with the time-out's report when it ends, not when its timer fires.
TEST_F(FacadeTest, TextResultsAreDroppedAndJsonResultsDelivered) {
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  auto readEndsWithTimeOutAtOnce = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto before = plugin_.count();
    const auto t0 = platform::clock().now();
    facade_->startScaleCard(30);
    ASSERT_TRUE(waitUntil([&] { return plugin_.count() > before; }, 60s));
    const auto call = plugin_.snapshot().back();
    EXPECT_LT(call.at - t0, 5s) << "answered by the 30 s timer";
    EXPECT_EQ(call.error.code, -7);
    EXPECT_EQ(call.error.domain, "读卡超时");
    platform::RunLoop::main().runFor(60s);  // the timer adds nothing
    EXPECT_EQ(plugin_.count(), before + 1);
  };
  // F3: the facade takes no text result.
  servers_.sam().setResult("F3");
  readEndsWithTimeOutAtOnce("F3");
  // F4: the JSON text goes to idCardInfoJsonStr and stops the timer.
  servers_.sam().setResult("F4");
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return !plugin_.jsons.empty(); }));
  platform::RunLoop::main().runFor(60s);
  EXPECT_EQ(plugin_.count(), 1u);
  EXPECT_NE(plugin_.jsons.at(0).find("idNumber"), std::string::npos);
  // F4 to a delegate that takes no JSON result, as an F3 read.
  plugin_.ops.erase(SRDelegateOp::idCardInfoJsonStr);
  readEndsWithTimeOutAtOnce("F4 untaken");
  EXPECT_EQ(plugin_.jsons.size(), 1u);
}

// The read's time-out fires after the card text has taken the read and
// before its timer is stopped: the card alone answers, and the photo follows.
TEST_F(FacadeTest, TimeOutWhileTheCardTextGoesOutGivesTheCardOnly) {
  pointAt(servers_);
  facade_ = makeFacade(true, [] { platform::clock().sleepFor(31s); });
  waitForList();
  ASSERT_TRUE(connect());
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= 2; }, 120s));
  platform::RunLoop::main().runFor(60s);
  const auto calls = plugin_.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "SRsuccess");
  EXPECT_TRUE(std::holds_alternative<records::TextDictionary>(calls[0].data));
  EXPECT_EQ(calls[1].op, "SRsuccess");
  EXPECT_EQ(std::get<Bytes>(calls[1].data), transport_.engine().config().portrait);
}

// A delegate that goes away while one of its reports runs on the read
// thread: forgetDelegate returns only once that report is over, and the
// read's later report (the photo) reaches nobody.
TEST_F(FacadeTest, ADelegateGoesAwayOnlyAfterItsReportUnderWayEnds) {
  struct Leaving : Plugin {
    std::atomic<bool> inReport{false}, leaving{false};
    void SRsuccessBackWithData(const platform::ble::PeripheralPtr& p, const SRResultData& d) override {
      inReport = true;
      // Real time: the owner starts forgetting this delegate meanwhile.
      platform::activity::park();
      for (int i = 0; i < 10000 && !leaving.load(); ++i) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      platform::activity::unpark();
      Plugin::SRsuccessBackWithData(p, d);  // uses this object
    }
  };
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  auto* leaving = new Leaving;
  facade_->setDelegate(leaving);
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return leaving->inReport.load(); }));
  leaving->leaving = true;
  facade_->forgetDelegate(leaving);
  EXPECT_EQ(leaving->count(), 1u) << "the report under way ended first";
  delete leaving;
  EXPECT_EQ(facade_->delegate(), nullptr);
  // The photo, the read's last word, finds no delegate.
  platform::RunLoop::main().runFor(40s);
  EXPECT_EQ(plugin_.count(), 0u);
}

TEST_F(FacadeTest, OneReadAtATime) {
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  facade_->startScaleCard(60);
  facade_->startScaleCard(60);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= 4; }));
  for (const auto& c : plugin_.snapshot()) EXPECT_EQ(c.op, "SRsuccess");
  EXPECT_EQ(servers_.sam().connections(), 2u);
}

TEST_F(FacadeTest, ConnectingAnsweredOnceConnectedOrAfterTenSeconds) {
  facade_ = makeFacade(false);
  ASSERT_TRUE(connect());
  const int writes = transport_.writes;
  EXPECT_TRUE(facade_->setLisentPeripheralWithCBManager(nullptr, nullptr));  // state 2: at once
  EXPECT_EQ(transport_.writes, writes);
  // A reader that never reports: NO after 10 s of the connecting call.
  auto fresh = makeFacade(false);
  transport_.connectAnswers = false;
  const auto t0 = platform::clock().now();
  EXPECT_FALSE(fresh->setLisentPeripheralWithCBManager(nullptr, nullptr));
  const auto took = platform::clock().now() - t0;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 10s + 300ms);
}

TEST_F(FacadeTest, ADelegateWithBothFormsHearsOnlyTheFirst) {
  pointAt(servers_);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  plugin_.ops.insert(SRDelegateOp::successBackWithData);
  plugin_.ops.insert(SRDelegateOp::failedBackWithError);
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= 2; }));
  platform::RunLoop::main().runFor(1s);
  for (const auto& c : plugin_.snapshot()) EXPECT_EQ(c.op, "SRsuccess");
  // Without the SR forms the plain ones are used.
  plugin_.ops.erase(SRDelegateOp::SRsuccessBackWithData);
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= 4; }));
  EXPECT_EQ(plugin_.snapshot()[2].op, "success");
}

TEST_F(FacadeTest, DebugLogsOfAReadHoldNoSecret) {
  pointAt(servers_);
  platform::CapturingLogSink logs(platform::LogLevel::Debug);
  facade_ = makeFacade();
  waitForList();
  ASSERT_TRUE(connect());
  facade_->startScaleCard(30);
  ASSERT_TRUE(waitUntil([&] { return plugin_.count() >= 2; }));
  const auto key = *loginKeyFromBytes(*HexUtil::hexStringToByte("9F17B4E2C80A6D35F1E94B7C02A8D6F3"));
  const std::string sealed = *sealTextHex(key, "kod47Pzr-ex");
  for (const auto& line : logs.lines()) {
    for (const std::string& s : {std::string("kod47Pzr-ex"), sealed, sealed.substr(8, 16),
                                std::string("9F17B4E2C80A6D35"), std::string("9f17b4e2")})
      EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sr
