// SrReader and SrReader_v1 through the bridge: the plugins' own scans on the
// simulated radio, the SR facade over a transport with the simulated SR
// reader (and the SIM card in its slot) behind it, the simulated manager and
// SAM servers on loopback; virtual time.
#include "plugins/sr_reader.h"
#include "plugins/sr_reader_v1.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "plugin_test_support.h"
#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "plugins/sr_facade_source.h"
#include "sim/radio/default_devices.h"
#include "sim/servers/sr_sim_servers.h"
#include "tests/SRIDCardReader/protocol/sim_transport.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kIccid = "89990000000000012345";
constexpr const char* kImsi = "460001234567890";
constexpr const char* kSms = "13800100500";
constexpr int kError = static_cast<int>(bridge::BridgeStatus::Error);
const std::string kRecord =
    "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局";

class SrPluginTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    clock.setMainThreadGrace(50ms);
    auto& s = platform::settings();
    sr::srLoginSettings();
    s.set(sr::login::kManagerHost, servers.manager().host());
    s.set(sr::login::kManagerPort, servers.manager().port());
    const auto login = sr::srLoginSettings().srReader;
    sr::SRIDCardReader::Options o;
    o.transport = &transport;
    facade = std::make_shared<sr::SRIDCardReader>(login.managerHost, login.managerPort, login.account,
                                                  login.password, login.key, o);
    run(1s);
    platform::RunLoop::main().runUntil(platform::deadlineAfter(60s), [] {
      return sr::readServerListFile(sr::serverListFilePath()).has_value();
    });
    sr_plugins::setFacadeSource([this](const sr::SrLogin& login) {
      logins.push_back(login);
      return facade;
    });
    reader = radio->addPeripheral(sim::radio::transparentUartReader("SR-Reader-0001", "5A:52:00:00:00:01"));
    other = radio->addPeripheral(sim::radio::transparentUartReader("SR-Reader-0002", "5A:52:00:00:00:02"));
    sim::sr::SimCardSpec blank = sim::sr::defaultSimCard();
    blank.iccid = kIccid;
    card().insert(blank);
  }
  void TearDown() override {
    PluginFixture::TearDown();
    sr_plugins::setFacadeSource(nullptr);
    facade.reset();
    run(5s);
  }
  sim::sr::SimCard& card() { return transport.engine().simCard(); }
  // Runs until the callback has n answers (or the limit passes).
  std::vector<Answer> await(const std::string& id, std::size_t n = 1, platform::Duration limit = 120s) {
    platform::RunLoop::main().runUntil(platform::deadlineAfter(limit), [&] { return page.to(id).size() >= n; });
    return page.to(id);
  }
  SrReader* srReader() { return static_cast<SrReader*>(controller->existingInstance("SrReader")); }
  SrReader_v1* v1() { return static_cast<SrReader_v1*>(controller->existingInstance("SrReader_v1")); }

  sr::test::TempDataDir data;
  sim::servers::SimSrServerSet servers{sim::servers::simSrServerConfigFromSettings()};
  sr::test::SimTransport transport{sim::sr::ReaderConfig::fromSettings()};
  std::shared_ptr<sr::SRIDCardReader> facade;
  std::vector<sr::SrLogin> logins;
  std::shared_ptr<sim::radio::VirtualPeripheral> reader, other;
};

TEST_F(SrPluginTest, ReadsTheCardThenChecksAndWritesTheSimCard) {
  const std::string uuid = reader->identifierString();
  // goRead_v2 before initReader: the plugin scans and reads once it finds the reader.
  const std::string read = call("SrReader", "goRead_v2", {uuid, "SR-Reader-0001"});
  auto answers = await(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), kRecord);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0].account, "zudizarerur");
  run(40s);
  EXPECT_EQ(page.to(read).size(), 1u) << "the portrait and the stopped timer answer nothing";
  EXPECT_TRUE(srReader()->found());

  const std::string iccid = call("SrReader", "getIccid", {uuid});
  answers = await(iccid);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), kIccid);

  const std::string write = call("SrReader", "writeCard", {uuid, "opt", "ignored", kImsi, kSms});
  answers = await(write);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), "");
  const auto d = card().decode();
  EXPECT_EQ(d.imsi, kImsi);
  EXPECT_EQ(d.smsCentre, kSms);

  // Already written: the ICCID still comes with status OK; a second write fails.
  const std::string again = call("SrReader", "getIccid", {uuid});
  answers = await(again);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), kIccid);
  const std::string second = call("SrReader", "writeCard", {uuid, "opt", "x", "460009999999999", kSms});
  answers = await(second);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), kError);
  EXPECT_EQ(answers[0].text(), "写卡失败");
  EXPECT_TRUE(card().violations().empty());
}

TEST_F(SrPluginTest, StepsWaitForTheNamedReaderAndKeepItUntilReset) {
  // getIccid before any scan: answered once the reader is discovered.
  const std::string first = call("SrReader", "getIccid", {reader->identifierString()});
  auto answers = await(first);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), kIccid);
  EXPECT_EQ(srReader()->curStep(), "getIccid");
  // Another identifier still uses the first reader while found is set.
  const std::string second = call("SrReader", "getIccid", {other->identifierString()});
  answers = await(second);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), kIccid);
  // After resetReader, an identifier nobody advertises is never answered.
  call("SrReader", "resetReader");
  const std::string third = call("SrReader", "getIccid", {"5A1D0000-0000-4000-8000-000000000000"});
  run(120s);
  EXPECT_TRUE(page.to(third).empty()) << "no scan time-out";
  EXPECT_FALSE(srReader()->found());
}

TEST_F(SrPluginTest, FailuresAnswerTheirTexts) {
  const std::string uuid = reader->identifierString();
  // A bad IMSI: "写卡失败", nothing reaches the card.
  const std::string bad = call("SrReader", "writeCard", {uuid, "opt", "x", "46000123456789!", kSms});
  auto answers = await(bad);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), kError);
  EXPECT_EQ(answers[0].text(), "写卡失败");
  EXPECT_TRUE(card().apduLog().empty());
  // No card on the reader: the read fails with the no-card text.
  transport.engine().setNoCard(true);
  const std::string read = call("SrReader", "goRead_v2", {uuid, "x"});
  answers = await(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), "检测不到二代证");

  struct Row {
    int code;
    const char* text;
  } rows[] = {{-10, "未设置IP"},    {-9, "连接后台失败"},     {-7, "读取超时"},   {-6, "读头数据异常"},
              {-5, "网络传输超时"}, {-4, "检测不到二代证"},   {-3, "后台通信出错"}, {-2, "无后台服务"},
              {-1, "连接读头失败"}, {0, "请点击读二代证按钮"}, {-8, "未知错误"},     {7, "未知错误"}};
  for (const auto& r : rows) EXPECT_EQ(SrReader::failureText(r.code), r.text) << r.code;
}

// A JSON result (F4) is taken by neither plugin: each read ends with the
// facade's time-out, answered in the plugin's own words.
// The plugins take no JSON result: the read that ended with one is answered
// with the time-out's text at once, not when its 30 s timer fires.
TEST_F(SrPluginTest, JsonResultEndsTheReadWithTheTimeOut) {
  servers.sam().setResult("F4");
  const auto t0 = clock.now();
  const std::string read = call("SrReader", "goRead_v2", {reader->identifierString(), "x"});
  auto answers = await(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), "读取超时");
  EXPECT_LT(since(t0, answers[0]), 5.0);

  const std::string v1read = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  sr::SRMyPeripheral entry;
  entry.setAdvName("SR-Reader-0001");
  v1()->didUpdatePeripheralList({entry});
  answers = await(v1read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), "其它错误") << "its table gives -7 no text of its own";
  run(60s);
  EXPECT_EQ(page.to(read).size(), 1u);
  EXPECT_EQ(page.to(v1read).size(), 1u);
}

// Notes the clock time at which each watched log line first appears.
class LogTimes {
 public:
  explicit LogTimes(std::vector<std::string> watched) : watched_(std::move(watched)) {
    previous_ = platform::setLogSink([this](platform::LogLevel level, const std::string& m) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& w : watched_)
          if (m == w && !seen_.count(w)) seen_[w] = platform::clock().now();
      }
      if (previous_) previous_(level, m);
    });
  }
  ~LogTimes() { platform::setLogSink(previous_); }
  std::optional<platform::TimePoint> at(const std::string& line) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = seen_.find(line);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::vector<std::string> watched_;
  mutable std::mutex mu_;
  std::map<std::string, platform::TimePoint> seen_;
  platform::LogSink previous_;
};

// The read's time-out runs from the read start: nothing before 30 s, the
// time-out text at 30 s.
TEST_F(SrPluginTest, ReadTimeOutFallsThirtySecondsAfterTheReadStarts) {
  // The reader connects ("openReader:yes"), the plugin starts the read, and
  // the read thread takes it up ("开始身份证扫描"): the start lies between.
  const std::string connected = "openReader:yes";
  const std::string started = "开始身份证扫描：0";
  LogTimes log({connected, started});
  servers.sam().setSlowMs(25000);  // each answer 25 s late: the time-out answers
  const std::string read = call("SrReader", "goRead_v2", {reader->identifierString(), "x"});
  platform::RunLoop::main().runUntil(platform::deadlineAfter(60s), [&] { return log.at(started).has_value(); });
  const auto earliest = log.at(connected);
  const auto latest = log.at(started);
  ASSERT_TRUE(earliest && latest);
  ASSERT_LT(*latest - *earliest, 500ms);

  platform::RunLoop::main().runUntil(*earliest + 29900ms, [] { return false; });
  EXPECT_TRUE(page.to(read).empty()) << "answered before 30 s";
  auto answers = await(read, 1, 5s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), "读取超时");
  EXPECT_GE(since(*earliest, answers[0]), 30.0);
  EXPECT_LE(since(*latest, answers[0]), 30.0);
}

TEST_F(SrPluginTest, ReaderThatNeverConnects) {
  transport.connectAnswers = false;
  const std::string uuid = reader->identifierString();
  const std::string read = call("SrReader", "goRead_v2", {uuid, "x"});
  auto answers = await(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), "读取身份证失败:阅读器监听失败");
  const std::string iccid = call("SrReader", "getIccid", {uuid});
  answers = await(iccid);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), kError);
  EXPECT_EQ(answers[0].text(), "读ICCID失败:阅读器监听失败");
  const std::string write = call("SrReader", "writeCard", {uuid, "o", "i", kImsi, kSms});
  answers = await(write);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), kError);
  EXPECT_EQ(answers[0].text(), "写卡失败:阅读器监听失败");
}

// Calls that wait for one hand-over of their reader take its outcome: with
// a reader that never reports, every call made at once (before the reader
// is discovered, so each starts its step on discovery) is answered by the
// one failed attempt, at its 10 s, with its own text.
TEST_F(SrPluginTest, CallsAtOnceShareTheFailedHandOverOfTheirReader) {
  transport.connectAnswers = false;
  const std::string uuid = reader->identifierString();
  struct Case {
    const char* name;
    std::vector<const char*> actions;
  };
  std::vector<const char*> reads(SrReader::kMaxWaiting, "read");
  for (const Case& c : {Case{"read, ICCID, write", {"read", "iccid", "write"}}, Case{"64 reads", reads}}) {
    SCOPED_TRACE(c.name);
    call("SrReader", "resetReader");
    const int handOvers = transport.handOvers;
    const auto t0 = clock.now();
    std::vector<std::pair<std::string, std::string>> made;  // id, text expected
    for (const std::string a : c.actions) {
      if (a == "read") made.push_back({call("SrReader", "goRead_v2", {uuid, "x"}), "读取身份证失败:阅读器监听失败"});
      if (a == "iccid") made.push_back({call("SrReader", "getIccid", {uuid}), "读ICCID失败:阅读器监听失败"});
      if (a == "write")
        made.push_back({call("SrReader", "writeCard", {uuid, "", "", kImsi, kSms}), "写卡失败:阅读器监听失败"});
    }
    run(40s);
    for (const auto& [id, text] : made) {
      const auto answers = page.to(id);
      ASSERT_EQ(answers.size(), 1u) << id;
      EXPECT_EQ(answers[0].text(), text);
      EXPECT_GE(since(t0, answers[0]), 10.0) << id;
      EXPECT_LT(since(t0, answers[0]), 12.0) << id << ": waited through another failed attempt";
    }
    EXPECT_EQ(transport.handOvers - handOvers, 1) << "one attempt for them all";
  }
}

// The two SR plugins name two readers: neither takes the other's failure;
// the second waits for the first attempt to end and then makes its own.
TEST_F(SrPluginTest, TwoPluginsNamingTwoReadersEachMakeTheirOwnAttempt) {
  transport.connectAnswers = false;
  const auto t0 = clock.now();
  const std::string read = call("SrReader", "goRead_v2", {reader->identifierString(), "x"});
  const std::string v1read = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0002"});
  sr::SRMyPeripheral entry;
  entry.setAdvName("SR-Reader-0002");
  v1()->didUpdatePeripheralList({entry});  // the read step runs here, on the main thread
  run(40s);
  ASSERT_EQ(page.to(read).size(), 1u);
  ASSERT_EQ(page.to(v1read).size(), 1u);
  EXPECT_EQ(page.to(read)[0].text(), "读取身份证失败:阅读器监听失败");
  EXPECT_EQ(page.to(v1read)[0].text(), "读卡失败，请重试");
  EXPECT_EQ(transport.handOvers, 2);
  const double a = since(t0, page.to(read)[0]), b = since(t0, page.to(v1read)[0]);
  EXPECT_GE(std::max(a, b) - std::min(a, b), 9.5) << "the second attempt follows the first";
  EXPECT_LT(std::max(a, b), 25.0);
}

// SrReader_v1 writes only a reader of the name it holds: when no such reader
// can be connected, the write is answered "连接阅读器失败" and the card in
// the reader whose session is open stays as it was.
TEST_F(SrPluginTest, V1WritesNoCardOfAReaderItDoesNotName) {
  const std::string first = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  sr::SRMyPeripheral entry;
  entry.setAdvName("SR-Reader-0001");
  v1()->didUpdatePeripheralList({entry});
  ASSERT_EQ(await(first).size(), 1u);
  ASSERT_EQ(page.to(first)[0].text(), kRecord);
  const std::string missing = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0009"});
  ASSERT_EQ(await(missing).size(), 1u);
  EXPECT_EQ(page.to(missing)[0].text(), "读卡失败，请重试");
  const auto apdus = card().apduCount();
  const std::string write =
      call("SrReader_v1", "writeCard", {"uuid", *sr::smsCentreScript(kSms), "", kImsi, "13912345678"});
  const auto answers = await(write);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), kError);
  EXPECT_EQ(answers[0].text(), "连接阅读器失败");
  EXPECT_EQ(card().apduCount(), apdus);
  EXPECT_TRUE(card().decode().blank);
}

// ---- Both SR plugins on one page

// The two plugins share the facade; whichever ran initReader last is its
// delegate. Every call must still be answered once, by its own plugin.
struct Mix {
  const char* name;
  std::vector<std::pair<const char*, const char*>> steps;  // plugin, action
};

class SrPluginMixTest : public SrPluginTest, public ::testing::WithParamInterface<Mix> {
 protected:
  // The texts a plugin may answer an action with.
  static std::set<std::string> ownTexts(const std::string& plugin, const std::string& action) {
    std::set<std::string> t;
    const bool v0 = plugin == "SrReader";
    if (action == "read") {
      t = {kRecord, v0 ? "读取身份证失败:阅读器监听失败" : "读卡失败，请重试"};
      if (!v0) t.insert(SrReader_v1::kScanTimeoutText);
      for (int code = -11; code <= 1; ++code)
        t.insert(v0 ? SrReader::failureText(code) : SrReader_v1::failureText(code));
    } else if (action == "iccid") {
      t = {kIccid, ""};
      if (v0) t.insert("读ICCID失败:阅读器监听失败");
      else
        for (const char* x : {"设备未连接", "读取ICCID失败", "未检测到写卡器", "此卡非白卡", "获取ICCID出错", "其它错误"})
          t.insert(x);
    } else if (action == "write") {
      t = {""};
      if (v0)
        t.insert({"写卡失败", "写卡失败:阅读器监听失败"});
      else
        for (const char* code : {"-13", "-12", "-6", "-5", "-3", "-2", "-1", "-4", "1"})
          t.insert(code == std::string("1") ? "未找到设备" : SrReader_v1::writeFailureText(code));
    }
    return t;
  }
};

TEST_P(SrPluginMixTest, EveryCallIsAnsweredOnceByItsOwnPlugin) {
  const std::string uuid = reader->identifierString();
  struct Made {
    std::string id, plugin, action;
  };
  std::vector<Made> made;
  for (const auto& [plugin, action] : GetParam().steps) {
    const std::string p = plugin, a = action;
    if (a == "refresh") {  // SrReader_v1's initReader: it becomes the delegate and restarts the scan
      call(p, "initReader");
      run(2s);
      continue;
    }
    if (a == "list") {  // the device list SrReader_v1 waits for
      sr::SRMyPeripheral entry;
      entry.setAdvName("SR-Reader-0001");
      v1()->didUpdatePeripheralList({entry});
      continue;
    }
    std::string id;
    if (a == "read") id = call(p, "goRead_v2", {uuid, "SR-Reader-0001"});
    else if (a == "iccid") id = call(p, "getIccid", {uuid});
    else if (a == "write") id = call(p, "writeCard", {uuid, "", "", kImsi, kSms});
    made.push_back({id, p, a});
    // The page goes on once the call is answered (a v1 read may wait for its list).
    if (!(p == "SrReader_v1" && a == "read")) await(id);
  }
  run(120s);
  for (const auto& m : made) {
    SCOPED_TRACE(m.plugin + " " + m.action + " " + m.id);
    const auto answers = page.to(m.id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(ownTexts(m.plugin, m.action).count(answers[0].text()), 1u) << answers[0].text();
  }
  EXPECT_EQ(page.answers.size(), made.size()) << "no answer to a callback nobody made";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SrPluginMixTest,
    ::testing::Values(
        Mix{"ReadV1ReadThenIccidAndWrite",
            {{"SrReader", "read"}, {"SrReader_v1", "read"}, {"SrReader", "read"}, {"SrReader", "iccid"},
             {"SrReader", "write"}}},
        Mix{"V1ListedReadAmongSrReaderCalls",
            {{"SrReader", "iccid"}, {"SrReader_v1", "read"}, {"SrReader_v1", "list"}, {"SrReader", "read"},
             {"SrReader_v1", "iccid"}, {"SrReader", "write"}}},
        Mix{"RefreshBetweenEveryCall",
            {{"SrReader", "read"}, {"SrReader_v1", "refresh"}, {"SrReader", "iccid"}, {"SrReader_v1", "refresh"},
             {"SrReader", "write"}, {"SrReader_v1", "refresh"}, {"SrReader", "read"}}},
        Mix{"V1UnfoundCallsBetweenSrReaderCalls",
            {{"SrReader_v1", "iccid"}, {"SrReader", "read"}, {"SrReader_v1", "write"}, {"SrReader", "iccid"},
             {"SrReader_v1", "read"}, {"SrReader", "read"}}}),
    [](const ::testing::TestParamInfo<Mix>& info) { return std::string(info.param.name); });

// ---- SrReader_v1

// A second goRead_v2 within the 20 s replaces the pending time-out: one
// time-out, 20 s after the second call, answers both calls (they name the
// same reader).
TEST_F(SrPluginTest, V1WithoutADeviceListAnswersByTheScanTimeOut) {
  const auto t0 = clock.now();
  const std::string a = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  run(10s);
  const auto t1 = clock.now();
  const std::string b = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  run(60s);
  for (const auto& id : {a, b}) {
    const auto answers = page.to(id);
    ASSERT_EQ(answers.size(), 1u) << id;
    EXPECT_EQ(answers[0].text(), SrReader_v1::kScanTimeoutText);
    EXPECT_EQ(answers[0].status(), 1);
    EXPECT_NEAR(since(t1, answers[0]), 20.0, 0.3);
    EXPECT_GT(since(t0, answers[0]), 29.0);
  }
  // A call naming another reader ends the waiting one at once.
  const auto t2 = clock.now();
  const std::string c = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  run(5s);
  const std::string d = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0002"});
  ASSERT_EQ(page.to(c).size(), 1u);
  EXPECT_EQ(page.to(c)[0].text(), SrReader_v1::kScanTimeoutText);
  EXPECT_NEAR(since(t2, page.to(c)[0]), 5.0, 0.01);
  run(30s);
  EXPECT_EQ(page.to(c).size(), 1u);
  ASSERT_EQ(page.to(d).size(), 1u);
  EXPECT_NEAR(since(t2, page.to(d)[0]), 25.0, 0.3);
  EXPECT_EQ(v1()->curStep(), "scanTimeout");
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back().account, "zudizarerur");

  const std::string iccid = call("SrReader_v1", "getIccid", {"uuid"});
  const std::string write = call("SrReader_v1", "writeCard", {"uuid", "", "", kImsi, "13912345678"});
  ASSERT_EQ(page.to(iccid).size(), 1u);
  EXPECT_EQ(page.to(iccid)[0].status(), kError);
  EXPECT_EQ(page.to(iccid)[0].text(), "设备未连接");
  ASSERT_EQ(page.to(write).size(), 1u);
  EXPECT_EQ(page.to(write)[0].status(), kError);
  EXPECT_EQ(page.to(write)[0].text(), "未找到设备");
}

TEST_F(SrPluginTest, V1DeviceListReachesTheLaterSteps) {
  const std::string read = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  sr::SRMyPeripheral a, b;
  a.setAdvName("SR-Reader-0002");
  b.setAdvName("SR-Reader-0001");
  v1()->didUpdatePeripheralList({a, b});
  auto answers = await(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), kRecord);
  EXPECT_TRUE(v1()->found());
  run(40s);
  EXPECT_EQ(page.to(read).size(), 1u) << "the scan time-out was cancelled; the portrait is not answered";
  EXPECT_EQ(v1()->findDeviceName(std::string("SR-Reader-0001")), std::optional<std::string>("SR-Reader-0001"));
  EXPECT_FALSE(v1()->findDeviceName(std::nullopt));

  const std::string iccid = call("SrReader_v1", "getIccid", {"uuid"});
  answers = await(iccid);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), kIccid);
  EXPECT_EQ(v1()->simICCID(), std::optional<std::string>(kIccid));

  // The page's script writes the SMS centre; the plugin IMSI and MSISDN.
  const std::string script = *sr::smsCentreScript(kSms);
  const std::string write = call("SrReader_v1", "writeCard", {"uuid", script, "logged", kImsi, "13912345678"});
  answers = await(write);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), "");
  const auto d = card().decode();
  EXPECT_EQ(d.imsi, kImsi);
  EXPECT_EQ(d.smsCentre, kSms);
  EXPECT_EQ(d.msisdn, "13912345678");

  // Written now: the check answers "此卡非白卡", a second write "写入IMSI失败".
  const std::string check = call("SrReader_v1", "getIccid", {"uuid"});
  answers = await(check);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status(), kError);
  EXPECT_EQ(answers[0].text(), "此卡非白卡");
  const std::string again = call("SrReader_v1", "writeCard", {"uuid", script, "", kImsi, ""});
  answers = await(again);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), "写入IMSI失败");
  // A bad MSISDN is refused before the reader is touched.
  const auto apdus = card().apduCount();
  const std::string bad = call("SrReader_v1", "writeCard", {"uuid", script, "", kImsi, "1391234567,"});
  answers = await(bad);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text(), "写入手机号码失败");
  EXPECT_EQ(card().apduCount(), apdus);
  EXPECT_EQ(v1()->curStep(), "writeCardReturn");
}

// Once the reader is matched, calls of SrReader_v1 made at once each get
// their own operation's answer: two reads, two ICCID reads, two writes (the
// second finds the card written).
TEST_F(SrPluginTest, V1CallsAtOnceEachGetTheirOwnAnswer) {
  const std::string first = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  sr::SRMyPeripheral entry;
  entry.setAdvName("SR-Reader-0001");
  v1()->didUpdatePeripheralList({entry});
  ASSERT_EQ(await(first).size(), 1u);
  const std::string r1 = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  const std::string r2 = call("SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0001"});
  const std::string i1 = call("SrReader_v1", "getIccid", {"uuid"});
  const std::string i2 = call("SrReader_v1", "getIccid", {"uuid"});
  for (const auto& id : {r1, r2, i1, i2}) await(id);
  run(40s);
  for (const auto& id : {r1, r2}) {
    ASSERT_EQ(page.to(id).size(), 1u) << id;
    EXPECT_EQ(page.to(id)[0].text(), kRecord);
  }
  for (const auto& id : {i1, i2}) {
    ASSERT_EQ(page.to(id).size(), 1u) << id;
    EXPECT_EQ(page.to(id)[0].text(), kIccid);
  }
  const std::string script = *sr::smsCentreScript(kSms);
  const std::string w1 = call("SrReader_v1", "writeCard", {"uuid", script, "", kImsi, "13912345678"});
  const std::string w2 = call("SrReader_v1", "writeCard", {"uuid", script, "", kImsi, "13912345678"});
  await(w1);
  await(w2);
  run(10s);
  ASSERT_EQ(page.to(w1).size(), 1u);
  ASSERT_EQ(page.to(w2).size(), 1u);
  std::multiset<std::string> texts = {page.to(w1)[0].text(), page.to(w2)[0].text()};
  EXPECT_EQ(texts, (std::multiset<std::string>{"", "写入IMSI失败"}));
  EXPECT_EQ(card().decode().imsi, kImsi);
  EXPECT_EQ(page.answers.size(), 7u) << "no answer to a callback nobody made";
}

TEST(SrReaderV1Texts, CodeTables) {
  struct Row {
    const char* code;
    const char* write;
    const char* iccid;
  } rows[] = {{"-13", "写入手机号码失败", "其它错误"}, {"-12", "验证短信中心号失败", "其它错误"},
              {"-6", "写入IMSI失败", "其它错误"},      {"-5", "请确认写卡器已打开并插入白卡", "其它错误"},
              {"-3", "连接阅读器失败", "未检测到写卡器"}, {"-2", "白卡已更换", "此卡非白卡"},
              {"-1", "写卡参数解析失败", "获取ICCID出错"}, {"6a82", "其它错误", "其它错误"},
              {"", "其它错误", "其它错误"},               {"abc", "其它错误", "其它错误"}};
  for (const auto& r : rows) {
    EXPECT_EQ(SrReader_v1::writeFailureText(r.code), r.write) << r.code;
    EXPECT_EQ(SrReader_v1::iccidFailureText(r.code), r.iccid) << r.code;
  }
  const std::pair<int, const char*> reads[] = {
      {-9, "不能连接到服务器"}, {-6, "与阅读器通信出错"}, {-5, "网络超时"},
      {-4, "不能检测到身份证，请放置身份证或者检查身份证在阅读器上的位置"},
      {-3, "后台通信出错"},     {-2, "无后台服务"},       {-1, "不能检查到阅读器"},
      {0, "请点击开始按钮，开始读身份证"}, {-7, "其它错误"}, {-8, "其它错误"}};
  for (const auto& [code, text] : reads) EXPECT_EQ(SrReader_v1::failureText(code), text) << code;
}

}  // namespace
