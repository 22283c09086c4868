#include <gtest/gtest.h>

#include <thread>

#include "bridge/bridge_config.h"
#include "bridge/bridge_plugin.h"
#include "bridge/bundle.h"
#include "bridge/web_shell_controller.h"
#include "bridge_test_support.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"

namespace {

using bridge::BridgeCommand;
using bridge::BridgeConfig;
using bridge_test::probe;
using nlohmann::json;

class BridgeContract : public ::testing::Test {
 protected:
    void SetUp() override {
        probe() = {};
        bridge_test::addProbe(registry);
        bridge_test::addProbe(registry, "ProbeClass");
        config = *BridgeConfig::parse(R"({
            "services": {"Alias": "ProbeClass", "Missing": "NoSuchClass"},
            "preferences": {"Alipay": "zizarpay", "Count": 3}
        })");
    }
    void makeController() {
        controller = std::make_unique<bridge::WebShellController>(config, registry);
        controller->setPage(&page);
    }
    void call(const std::string& id, const std::string& service, const std::string& action,
              json args = json::array()) {
        controller->execute(BridgeCommand(id, service, action, std::move(args)));
    }
    // Runs the main loop until n lines reached the page (bounded in real time).
    bool waitForLines(std::size_t n) {
        return platform::RunLoop::main().runUntil(platform::deadlineAfter(std::chrono::seconds(10)),
                                                  [&] { return page.lines.size() >= n; });
    }

    bridge::PluginRegistry registry;
    BridgeConfig config;
    bridge_test::RecordingPage page;
    std::unique_ptr<bridge::WebShellController> controller;
};

// Each case is one or more calls made on the main thread and the exact lines
// the page must receive, in order.
struct ContractCase {
    const char* what;
    std::vector<std::tuple<std::string, std::string, json>> calls;  // callbackId, action, args
    std::vector<std::string> expected;
};

TEST_F(BridgeContract, AnswersOnTheMainThreadReachThePageAsTheCaseSays) {
    const ContractCase cases[] = {
        {"JSON null arrives as null", {{"c1", "arg", json::array({nullptr})}},
         {R"({"callbackId":"c1","status":1,"message":"null","keepCallback":false})"}},
        {"missing argument is absent", {{"c1", "arg", json::array()}},
         {R"({"callbackId":"c1","status":1,"message":"absent","keepCallback":false})"}},
        {"text argument", {{"c1", "arg", json::array({"uuid-1"})}},
         {R"({"callbackId":"c1","status":1,"message":"uuid-1","keepCallback":false})"}},
        {"number argument as %@", {{"c1", "arg", json::array({12})}},
         {R"({"callbackId":"c1","status":1,"message":"12","keepCallback":false})"}},
        {"second answer without keep-callback is dropped", {{"c1", "twice", json::array()}},
         {R"({"callbackId":"c1","status":1,"message":"first","keepCallback":false})"}},
        {"keep-callback keeps the id until an answer without it",
         {{"c1", "keep", json::array()}},
         {R"({"callbackId":"c1","status":1,"message":1,"keepCallback":true})",
          R"({"callbackId":"c1","status":1,"message":2,"keepCallback":true})",
          R"({"callbackId":"c1","status":1,"message":3,"keepCallback":false})"}},
        {"absent message leaves the key out", {{"c1", "noMessage", json::array()}},
         {R"({"callbackId":"c1","status":1,"keepCallback":false})"}},
        {"unknown action is only logged", {{"c1", "noSuchAction", json::array()}, {"c2", "arg", json::array({"x"})}},
         {R"({"callbackId":"c2","status":1,"message":"x","keepCallback":false})"}},
        {"an action that never answers", {{"c1", "never", json::array()}}, {}},
        {"evaluateScript reaches the page", {{"c1", "script", json::array({"{\"a\":1}"})}},
         {R"#(script:cordova.fireDocumentEvent('x',{"a":1}))#"}},
        {"settings under lower-case keys", {{"c1", "setting", json::array({"alipay"})}, {"c2", "setting", json::array({"ALIPAY"})},
                                            {"c3", "setting", json::array({"count"})}},
         {R"({"callbackId":"c1","status":1,"message":"zizarpay","keepCallback":false})",
          R"({"callbackId":"c2","status":1,"message":"zizarpay","keepCallback":false})",
          R"({"callbackId":"c3","status":1,"message":"3","keepCallback":false})"}},
        {"a throwing action is logged and the next call still works",
         {{"c1", "fail", json::array()}, {"c2", "arg", json::array({"after"})}},
         {R"({"callbackId":"c2","status":1,"message":"after","keepCallback":false})"}},
        {"invalid UTF-8 in a message is replaced, not thrown", {{"c1", "badUtf8", json::array()}},
         {"{\"callbackId\":\"c1\",\"status\":1,\"message\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"keepCallback\":false}"}},
        {"Chinese texts stay UTF-8", {{"c1", "chinese", json::array()}},
         {R"({"callbackId":"c1","status":1,"message":"读卡超时，请稍后重试","keepCallback":false})"}},
        {"a new call with a used id answers again", {{"c1", "twice", json::array()}, {"c1", "arg", json::array({"y"})}},
         {R"({"callbackId":"c1","status":1,"message":"first","keepCallback":false})",
          R"({"callbackId":"c1","status":1,"message":"y","keepCallback":false})"}},
    };
    for (const auto& c : cases) {
        makeController();
        page.lines.clear();
        platform::CapturingLogSink log(platform::LogLevel::Info);
        for (const auto& [id, action, args] : c.calls) call(id, "Probe", action, args);
        platform::RunLoop::main().runFor(std::chrono::milliseconds(0));
        EXPECT_EQ(page.lines, c.expected) << c.what;
        if (std::string(c.what).find("logged") != std::string::npos)
            EXPECT_FALSE(log.lines().empty()) << c.what;
        controller.reset();
    }
}

TEST_F(BridgeContract, OneInstancePerServiceStartedOnceOnFirstCall) {
    makeController();
    EXPECT_EQ(probe().created, 0) << "nothing is created before the first call";
    call("c1", "Probe", "never");
    call("c2", "Probe", "never");
    call("c3", "Alias", "never");  // another service of the same class
    EXPECT_EQ(probe().created, 2);
    EXPECT_EQ(probe().started, 2);
    auto* p = static_cast<bridge_test::Probe*>(controller->existingInstance("Probe"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->startedWithDelegate);
    EXPECT_EQ(p->commandDelegate(), controller.get());
    EXPECT_EQ(p->serviceName(), "Probe");
    EXPECT_NE(controller->existingInstance("Alias"), p);
    EXPECT_EQ(controller->getCommandInstance("Probe"), p);
}

TEST_F(BridgeContract, StartupPluginsAreCreatedWhenTheViewLoads) {
    config.startupPlugins = {"Alias"};
    makeController();
    EXPECT_EQ(probe().created, 0);
    controller->view();
    EXPECT_EQ(probe().created, 1);
    EXPECT_EQ(probe().started, 1);
    call("c1", "Alias", "never");
    EXPECT_EQ(probe().created, 1);
    EXPECT_NE(controller->existingInstance("Alias")->webView(), nullptr);
}

TEST_F(BridgeContract, UnknownServiceOrClassIsLoggedNotFatal) {
    makeController();
    platform::CapturingLogSink log(platform::LogLevel::Info);
    call("c1", "NoSuchService", "x");
    call("c2", "Missing", "x");  // mapped to a class nobody registered
    EXPECT_TRUE(log.contains("NoSuchService"));
    EXPECT_TRUE(log.contains("NoSuchClass"));
    EXPECT_TRUE(page.lines.empty());
    EXPECT_EQ(controller->getCommandInstance("Missing"), nullptr);
}

TEST_F(BridgeContract, HugeUnknownNamesAreLoggedCutShort) {
    // A page may send names of any length: the log line carries only their start.
    const std::string huge(1 << 20, 'n');
    struct Case {
        const char* what;
        std::string service, action, named;  // named: the one the log reports
    } cases[] = {
        {"unknown service", "S" + huge, "x", "S" + huge},
        {"unknown action", "Probe", "A" + huge, "A" + huge},
    };
    for (const auto& c : cases) {
        makeController();
        platform::CapturingLogSink log(platform::LogLevel::Info);
        call("c1", c.service, c.action);
        ASSERT_FALSE(log.lines().empty()) << c.what;
        for (const auto& line : log.lines()) EXPECT_LT(line.size(), 4 * bridge::kExcerptBytes) << c.what;
        EXPECT_TRUE(log.contains("\"" + c.named.substr(0, bridge::kExcerptBytes) + "...\"")) << c.what;
        EXPECT_TRUE(page.lines.empty()) << c.what;
        controller.reset();
    }
}

TEST_F(BridgeContract, OpenURLFansOutToEveryLivePluginAndStopsWithTheController) {
    const std::size_t before = platform::NotificationCenter::defaultCenter().observerCount(bridge::BridgeOpenURLNotification);
    makeController();
    call("c1", "Probe", "never");
    call("c2", "Alias", "never");
    platform::NotificationCenter::defaultCenter().post(bridge::BridgeOpenURLNotification, std::string("zizar://pay"));
    std::vector<std::string> got = probe().openedURLs;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Alias:zizar://pay", "Probe:zizar://pay"}));
    controller.reset();
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(bridge::BridgeOpenURLNotification), before);
}

TEST_F(BridgeContract, CallsFromAnotherThreadRunOnTheMainThread) {
    makeController();
    std::thread t([&] { call("c1", "Probe", "arg", json::array({"t"})); });
    t.join();
    EXPECT_TRUE(page.lines.empty()) << "the call is queued to the main thread";
    ASSERT_TRUE(waitForLines(1));
    ASSERT_EQ(probe().actionOnMain.size(), 1u);
    EXPECT_TRUE(probe().actionOnMain[0]);
    EXPECT_TRUE(page.onMain[0]);
}

TEST_F(BridgeContract, WorkerAnswersAreQueuedToTheMainThread) {
    makeController();
    call("c1", "Probe", "worker");
    ASSERT_TRUE(waitForLines(1));
    EXPECT_EQ(page.lines[0], R"({"callbackId":"c1","status":9,"message":"from worker","keepCallback":false})");
    EXPECT_TRUE(page.onMain[0]);
    EXPECT_FALSE(static_cast<bridge_test::Probe*>(controller->existingInstance("Probe"))->workerOnMain);
}

TEST_F(BridgeContract, MainThreadAnswerOutsideAnActionIsQueuedInOrder) {
    makeController();
    call("c1", "Probe", "never");
    call("c2", "Probe", "never");
    controller->sendResult(bridge::BridgeResult::ok("one"), "c1");
    controller->evaluateScript("event()");
    controller->sendResult(bridge::BridgeResult::ok("two"), "c2");
    EXPECT_TRUE(page.lines.empty()) << "not during an action: queued to the main loop";
    platform::RunLoop::main().runFor(std::chrono::milliseconds(0));
    EXPECT_EQ(page.lines, (std::vector<std::string>{
                              R"({"callbackId":"c1","status":1,"message":"one","keepCallback":false})",
                              "script:event()",
                              R"({"callbackId":"c2","status":1,"message":"two","keepCallback":false})"}));
}

TEST_F(BridgeContract, AnswersQueuedAfterTheControllerIsGoneAreDropped) {
    makeController();
    call("c1", "Probe", "never");
    bridge::BridgeDelegate* delegate = controller.get();
    std::thread t([&] { delegate->sendResult(bridge::BridgeResult::ok("late"), "c1"); });
    t.join();
    controller.reset();
    platform::RunLoop::main().runFor(std::chrono::milliseconds(0));
    EXPECT_TRUE(page.lines.empty());
}

TEST_F(BridgeContract, PendingCallbacksAreBounded) {
    makeController();
    const std::size_t n = bridge::WebShellController::kMaxPendingCallbacks + 5;
    {
        platform::CapturingLogSink quiet(platform::LogLevel::Error);
        for (std::size_t i = 0; i < n; ++i) call("c" + std::to_string(i), "Probe", "never");
    }
    EXPECT_EQ(controller->pendingCallbackCount(), bridge::WebShellController::kMaxPendingCallbacks);
    EXPECT_FALSE(controller->isCallbackPending("c0")) << "the oldest is forgotten first";
    EXPECT_TRUE(controller->isCallbackPending("c" + std::to_string(n - 1)));
}

TEST(BridgeCommandArgs, PositionalAccessAndPlaceholderForms) {
    BridgeCommand c("id", "S", "a",
                    json::array({"text", nullptr, 1.5, true, json::array({1, 2}), json{{"k", "v"}}, 2.0, -7}));
    EXPECT_EQ(c.stringArgument(0), "text");
    EXPECT_FALSE(c.stringArgument(1));
    EXPECT_FALSE(c.stringArgument(9));
    EXPECT_TRUE(c.isNull(1));
    EXPECT_FALSE(c.isAbsent(1));
    EXPECT_TRUE(c.isAbsent(8));
    EXPECT_TRUE(c.isAbsentOrNull(8));
    const std::pair<std::size_t, const char*> forms[] = {{0, "text"}, {1, "<null>"}, {2, "1.5"}, {3, "1"},
                                                         {4, "[1,2]"}, {5, R"({"k":"v"})"}, {6, "2"},
                                                         {7, "-7"}, {8, "(null)"}};
    for (const auto& [i, form] : forms) EXPECT_EQ(c.describeArgument(i), form) << i;
    EXPECT_TRUE(BridgeCommand("i", "S", "a", json("not an array")).arguments().is_array());
}

TEST(BridgeConfigFile, ParsesAndRejects) {
    const auto d = BridgeConfig::defaults();
    EXPECT_EQ(d.startPage, "www/index.html");
    EXPECT_EQ(d.classForService("SsReader"), "SsReader");
    EXPECT_EQ(d.classForService("NewPlugin"), "NewPlugin") << "unmapped services use their own name";
    EXPECT_TRUE(d.preferences.contains("alipay"));

    const auto c = BridgeConfig::parse(R"({"startPage":"www/other.html","startupPlugins":["A"],
                                           "preferences":{"MixedCase":"v"}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->startPage, "www/other.html");
    EXPECT_EQ(c->startupPlugins, std::vector<std::string>{"A"});
    EXPECT_EQ(c->preferences.all(), json({{"mixedcase", "v"}}));

    const char* bad[] = {"", "[1]", "{", R"({"services":[]})", R"({"services":{"A":1}})", R"({"startupPlugins":"A"})",
                         R"({"startupPlugins":[1]})", R"({"preferences":"x"})", R"({"startPage":""})"};
    for (const char* text : bad) {
        std::string why;
        EXPECT_FALSE(BridgeConfig::parse(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
    std::string why;
    EXPECT_FALSE(BridgeConfig::load("/nonexistent/zizar-config.json", &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos);
}

TEST(BridgeRegistry, DuplicateNamesAreRefusedAndBuiltinsExist) {
    bridge::PluginRegistry r;
    EXPECT_TRUE(r.add<bridge_test::Probe>("P", {{"arg", &bridge_test::Probe::arg}}));
    {
        platform::CapturingLogSink log(platform::LogLevel::Error);
        EXPECT_FALSE(r.add<bridge_test::Probe>("P", {}));
        EXPECT_TRUE(log.contains("\"P\""));
    }
    ASSERT_NE(r.find("P"), nullptr);
    EXPECT_EQ(r.find("P")->actions.count("arg"), 1u);
    EXPECT_EQ(r.find("Q"), nullptr);
    EXPECT_NE(bridge::PluginRegistry::instance().find("Device"), nullptr);
    EXPECT_NE(bridge::PluginRegistry::instance().find("Console"), nullptr);
}

TEST(BridgeBundle, InfoDictionaryAndResourcePaths) {
    EXPECT_EQ(bridge::MainBundle::objectForInfoDictionaryKey("CFBundleShortVersionString"), "1.0.0");
    bridge::MainBundle::setInfoValue("CFBundleShortVersionString", "2.3.4");
    EXPECT_EQ(bridge::MainBundle::objectForInfoDictionaryKey("CFBundleShortVersionString"), "2.3.4");
    bridge::MainBundle::resetInfoForTesting();
    EXPECT_TRUE(bridge::MainBundle::objectForInfoDictionaryKey("NoSuchKey").is_null());
    bridge::MainBundle::setBundleDirectory("/tmp/zizar-bundle");
    EXPECT_EQ(bridge::MainBundle::pathForResource("www/index.html"), "/tmp/zizar-bundle/www/index.html");
    EXPECT_EQ(bridge::MainBundle::pathForResource("/abs/x"), "/abs/x");
    bridge::MainBundle::setBundleDirectory({});
}

}  // namespace
