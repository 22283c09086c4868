/*
 * Runs the application shell from its delegate up to the command line, with a probe plugin
 * standing in for page services. Most tests build a delegate and an application, launch them, then
 * send in one event and watch which notification, plugin call or state change follows. The data
 * directory, analytics, settings, URL cache and notification centre are shared by the process, so
 * the fixture gives each test its own directory, resets analytics and removes its observers. The
 * last tests go through UIApplicationMain and the option parser, using string streams for input
 * and output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "bridge/bridge_plugin.h"
#include "bridge/bundle.h"
#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/url_cache.h"
#include "shell/app_delegate.h"
#include "shell/application.h"

namespace {

using nlohmann::json;

// A plugin that tells the page whether analytics had started when the call
// arrived, and records the URLs it is opened with.
class ShellProbe : public bridge::BridgePlugin {
 public:
    void started(const bridge::BridgeCommand& c) {
        sendResult(bridge::BridgeResult::ok(platform::AnalyticsService::isStarted() ? "started" : "not started"),
                   c.callbackId());
    }
    // Publishes the instance so that a test can reach a plugin created inside UIApplicationMain,
    // where it has no controller to ask.
    void onPluginStart() override { latest() = this; }
    // The cast throws unless the notification carries exactly a std::string, so a change of
    // payload type fails the test.
    void onOpenURL(const platform::Notification& n) override { urls.push_back(std::any_cast<std::string>(n.object)); }
    ~ShellProbe() override {
        // An older instance may be destroyed after a newer one has started; the comparison keeps
        // it from wiping out the newer pointer.
        if (latest() == this) latest() = nullptr;
    }
    // The instance created last (instances of earlier runs may live on).
    static ShellProbe*& latest() {
        static ShellProbe* p = nullptr;
        return p;
    }
    std::vector<std::string> urls;
};
// Binds the service and action names to the method, which is how the commands below find it by
// text.
ZIZAR_BRIDGE_PLUGIN(ShellProbe, {"started", &ShellProbe::started})

class ShellTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // The process id and the test name keep runs side by side from sharing a directory.
        // Leftovers are removed first, because the analytics event file is read back from there.
        dataDir = std::filesystem::temp_directory_path() /
                  ("zizar-shell-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dataDir);
        platform::setDataDirectory(dataDir);
        platform::AnalyticsService::resetForTesting();
    }
    void TearDown() override { std::filesystem::remove_all(dataDir); }

    // Observes a notification for the test's length.
    std::vector<std::any>& observe(const char* name) {
        // The observer keeps a reference to this list. A std::map does not move its elements when
        // others are added, so a test can observe several names and hold all the lists.
        auto& seen = observed[name];
        tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
            name, [&seen](const platform::Notification& n) { seen.push_back(n.object); }));
        return seen;
    }
    ~ShellTest() override {
        // Runs before the members are destroyed, so the shared notification centre holds no
        // callback into a list that is gone.
        for (auto t : tokens) platform::NotificationCenter::defaultCenter().removeObserver(t);
    }

    std::filesystem::path dataDir;
    std::map<std::string, std::vector<std::any>> observed;
    std::vector<platform::NotificationCenter::ObserverId> tokens;
};

TEST_F(ShellTest, InitSetsCookiePolicyAndTheSharedURLCache) {
    // Starts from the opposite policy, so the value read below can only come from building the
    // delegate.
    platform::setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::Never);
    shell::AppDelegate delegate;
    EXPECT_EQ(platform::cookieAcceptPolicy(), platform::HTTPCookieAcceptPolicy::Always);
    auto cache = platform::sharedURLCache();
    // 8 MiB in memory and 32 MiB on disk, set by the constructor alone, since no launch has taken
    // place.
    EXPECT_EQ(cache->memoryCapacity(), 8388608u);
    EXPECT_EQ(cache->diskCapacity(), 33554432u);
    EXPECT_EQ(cache->diskPath(), "nsurlcache");
}

// The analytics calls check, when they come, that the window is already key
// and visible with the controller's view loaded and the page loading.
TEST_F(ShellTest, LaunchSequenceRunsInItsOrder) {
    std::vector<std::string> trace;
    // The analytics callbacks are needed to construct the delegate, yet they look at that same
    // delegate. They go through this pointer, which is filled in before the launch calls them.
    shell::AppDelegate* d = nullptr;
    auto stateNow = [&] {
        std::string s;
        s += d->window() && d->window()->isVisible() && d->window()->isKeyWindow() ? "visible," : "hidden,";
        s += d->window() && d->window()->rootViewController() == d->viewController() ? "root," : "no-root,";
        // Whether the view is loaded is asked before view() is used, here and in the next step, so
        // taking the trace does not itself touch a view that is not loaded.
        s += d->viewController() && d->viewController()->isViewLoaded() ? "loaded," : "unloaded,";
        s += d->viewController() && d->viewController()->isViewLoaded() &&
                     d->viewController()->view().isLoading()
                 ? "page-loading"
                 : "page-idle";
        return s;
    };
    // Takes the place of the platform's analytics, so the test sees the arguments and the order.
    // The state is sampled in the start call, the first of the three.
    shell::AnalyticsCalls analytics{
        [&](const std::string& key, int policy, const std::string& channel) {
            trace.push_back("start " + key + " " + std::to_string(policy) + " " + channel + " [" + stateNow() + "]");
        },
        [&](const std::string& version) { trace.push_back("version " + version); },
        [&](bool on) { trace.push_back(std::string("logging ") + (on ? "YES" : "NO")); },
    };
    // Set before the launch, which has to prefer this key to the built-in one. The settings are
    // reset right after the launch to keep the key out of other tests.
    platform::settings().set(shell::kAnalyticsAppKeySetting, "00112233445566778899aabb");
    shell::AppDelegate delegate(bridge::BridgeConfig::defaults(), analytics);
    d = &delegate;
    shell::Application app(delegate);
    EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(app, json{{"ignored", 1}}));
    platform::settings().reset();
    // One comparison covers the order of the three calls, their arguments and the state of the
    // window, so a call moved ahead of the window setup fails here.
    EXPECT_EQ(trace, (std::vector<std::string>{
                         "start 00112233445566778899aabb 1 Web [visible,root,loaded,page-loading]",
                         "version 1.0.0", "logging YES"}));
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_TRUE(delegate.window()->autoresizesSubviews());
    EXPECT_EQ(delegate.window()->frame(), shell::Screen::mainScreen().bounds());
    EXPECT_NE(dynamic_cast<shell::MainViewController*>(delegate.viewController()), nullptr);
}

TEST_F(ShellTest, LaunchUsesTheDefaultAnalyticsKeyAndThePlatformService) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    delegate.applicationDidFinishLaunchingWithOptions(app, json::object());
    EXPECT_TRUE(platform::AnalyticsService::isStarted());
    std::string events;
    ASSERT_TRUE(platform::readFile(platform::AnalyticsService::eventFile(), events));
    // The event file may hold the last four characters of the key but not the whole key; the next
    // check searches for the full text.
    EXPECT_NE(events.find("\"appKeyTail\":\"0e13\""), std::string::npos) << events;
    EXPECT_EQ(events.find("7c1d93ab0e2f4a6b8d5c0e13"), std::string::npos) << events;
    EXPECT_NE(events.find("\"channel\":\"Web\""), std::string::npos);
    // Events are appended as they come, so an earlier position in the file means an earlier call.
    EXPECT_LT(events.find("\"start\""), events.find("\"appVersion\""));
    EXPECT_LT(events.find("\"appVersion\""), events.find("\"logging\""));
}

TEST_F(ShellTest, FinishedPageGetsABlackBackground) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    delegate.applicationDidFinishLaunchingWithOptions(app, json::object());
    bridge::WebView& view = delegate.viewController()->view();
    EXPECT_TRUE(view.isLoading());
    // A zero-length run handles what is already due without moving time forward. The page finishes
    // in this turn of the loop and not inside the launch call, so both states can be seen.
    platform::RunLoop::main().runFor(std::chrono::milliseconds(0));
    EXPECT_FALSE(view.isLoading());
    EXPECT_EQ(view.backgroundColor(), "black");
}

TEST_F(ShellTest, OpenURLIsForwardedOnlyWhenPresent) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    delegate.applicationDidFinishLaunchingWithOptions(app, json::object());
    auto& seen = observe(bridge::BridgeOpenURLNotification);
    // Executing a command creates the plugin instance; without it, existingInstance would have
    // nothing to return.
    delegate.viewController()->execute(bridge::BridgeCommand("c", "ShellProbe", "started"));  // a live plugin

    // Without a URL the delegate answers false, and neither the observer nor the plugin hears
    // anything.
    EXPECT_FALSE(delegate.applicationOpenURLSourceApplicationAnnotation(app, std::nullopt, "", json()));
    EXPECT_TRUE(seen.empty());
    auto* probe = static_cast<ShellProbe*>(delegate.viewController()->existingInstance("ShellProbe"));
    ASSERT_NE(probe, nullptr);
    EXPECT_TRUE(probe->urls.empty());

    // One URL has to arrive twice: at the observer and, unchanged, at the live plugin.
    EXPECT_TRUE(delegate.applicationOpenURLSourceApplicationAnnotation(app, "zizar://safepay/x", "com.pay", json()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(seen[0]), "zizar://safepay/x");
    EXPECT_EQ(probe->urls, std::vector<std::string>{"zizar://safepay/x"});
}

TEST_F(ShellTest, DeviceTokenIsForwardedAsBareHexDigits) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    auto& seen = observe(bridge::BridgeRemoteNotification);
    // Angle brackets and spaces are stripped wherever they stand, and bare digits pass unchanged.
    // An empty description still posts one notification, with an empty token.
    const std::pair<const char*, const char*> cases[] = {
        {"<0a1b2c3d 4e5f6071 8293a4b5 c6d7e8f9>", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {"< 12 34 >", "1234"},
        {"abcd", "abcd"},
        {"", ""},
    };
    for (const auto& [description, token] : cases) {
        seen.clear();
        delegate.applicationDidRegisterForRemoteNotificationsWithDeviceToken(app, description);
        ASSERT_EQ(seen.size(), 1u) << description;
        EXPECT_EQ(std::any_cast<std::string>(seen[0]), token) << description;
    }
}

TEST_F(ShellTest, LocalNotificationAndRegistrationErrorAreForwarded) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    auto& local = observe(bridge::BridgeLocalNotification);
    auto& failed = observe(bridge::BridgeRemoteNotificationError);
    // Both events enter through the application object, so the hand-over to the delegate is
    // covered along with the notification it posts.
    app.receivedLocalNotification(json{{"alertBody", "hi"}});
    app.failedToRegisterForRemoteNotifications("no network");
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(std::any_cast<json>(local[0]), (json{{"alertBody", "hi"}}));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(failed[0]), "no network");
}

TEST_F(ShellTest, AllFourOrientationsAreSupported) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    // 30 is 2 + 4 + 8 + 16, the UIKit mask bits for portrait, upside down and the two landscape
    // directions.
    EXPECT_EQ(delegate.applicationSupportedInterfaceOrientationsForWindow(app, delegate.window()), 30u);
}

TEST_F(ShellTest, MemoryWarningEmptiesTheURLCacheAndNothingElse) {
    shell::AppDelegate delegate;
    shell::Application app(delegate);
    delegate.applicationDidFinishLaunchingWithOptions(app, json::object());
    // Brings a plugin to life before the warning, so there is an instance whose survival can be
    // checked.
    delegate.viewController()->execute(bridge::BridgeCommand("c", "ShellProbe", "started"));
    bridge::BridgePlugin* plugin = delegate.viewController()->existingInstance("ShellProbe");
    shell::Window* window = delegate.window();
    platform::sharedURLCache()->storeCachedResponse("http://update/x.json", {1, 2, 3});
    // Makes sure that the entry was really stored; otherwise its absence after the warning would
    // prove nothing.
    ASSERT_TRUE(platform::sharedURLCache()->cachedResponse("http://update/x.json"));

    app.memoryWarning();

    EXPECT_FALSE(platform::sharedURLCache()->cachedResponse("http://update/x.json"));
    EXPECT_EQ(platform::sharedURLCache()->currentMemoryUsage(), 0u);
    EXPECT_EQ(platform::sharedURLCache()->memoryCapacity(), 8388608u);
    // The window and the plugin are compared by address, so one that was rebuilt during the
    // warning would not pass.
    EXPECT_EQ(delegate.window(), window);
    EXPECT_EQ(delegate.viewController()->existingInstance("ShellProbe"), plugin);
    EXPECT_EQ(platform::cookieAcceptPolicy(), platform::HTTPCookieAcceptPolicy::Always);
}

// UIApplicationMain runs the whole launch before it reads the first line, so
// the first page call already finds analytics started.
TEST_F(ShellTest, PageCallsAreServedOnlyAfterTheLaunchReturned) {
    // The lines are a call to the probe, an event from the host, a call to an unknown service,
    // broken input and a quit. Each later line is reached only if the one before it did not end
    // the run.
    std::istringstream in(R"({"callbackId":"a","service":"ShellProbe","action":"started"}
{"host":"openURL","url":"zizar://later"}
{"callbackId":"b","service":"Nobody","action":"x"}
this is not json
{"host":"quit"}
)");
    std::ostringstream out, err;
    // The arguments are writable arrays followed by a null pointer, as main receives them. The
    // dash makes the run read its script from the input stream.
    char arg0[] = "zizar", dash[] = "-";
    char* argv[] = {arg0, dash, nullptr};
    EXPECT_EQ(shell::UIApplicationMain(2, argv, nullptr, "AppDelegate", in, out, err), 0);
    // The whole output is compared, so the call to the unknown service must write no reply line.
    EXPECT_EQ(out.str(), "{\"callbackId\":\"a\",\"status\":1,\"message\":\"started\",\"keepCallback\":false}\n");
    ASSERT_NE(ShellProbe::latest(), nullptr);
    EXPECT_EQ(ShellProbe::latest()->urls, std::vector<std::string>{"zizar://later"});
    // The broken line is reported with its number, counted from 1, and the exit status above is
    // still 0.
    EXPECT_NE(err.str().find("line 4: not valid JSON"), std::string::npos) << err.str();
}

TEST_F(ShellTest, ApplicationMainRefusesWhatItCannotRun) {
    struct Case {
        std::vector<std::string> args;
        const char* delegateClass;
        int status;
        const char* error;
    } cases[] = {
        {{"zizar", "-"}, "OtherDelegate", 1, "no application delegate class"},
        {{"zizar", "--bogus"}, "AppDelegate", 2, "unknown option --bogus"},
        {{"zizar", "a.jsonl", "b.jsonl"}, "AppDelegate", 2, "only one page script"},
        {{"zizar", "--config"}, "AppDelegate", 2, "--config needs a file"},
        {{"zizar", "--config=/nonexistent/c.json", "-"}, "AppDelegate", 2, "cannot read"},
        {{"zizar", "/nonexistent/script.jsonl"}, "AppDelegate", 2, "cannot open page script"},
        {{"zizar", "/"}, "AppDelegate", 2, "cannot open page script"},
        {{"zizar", "--help"}, "AppDelegate", 0, ""},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        // The pointers lead into the row's own strings, so the row must stay alive and unchanged
        // during the call. The closing null pointer is not part of the count passed on.
        for (auto& a : c.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::istringstream in("");
        std::ostringstream out, err;
        EXPECT_EQ(shell::UIApplicationMain(static_cast<int>(c.args.size()), argv.data(), nullptr, c.delegateClass, in,
                                           out, err),
                  c.status)
            << c.args.back();
        EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    }
}

TEST(ShellOptions, ParsesTheCommandLine) {
    std::string why;
    // Covers both ways to give a value, as the next argument and after an equals sign; what
    // remains is the script.
    auto o = shell::parseOptions({"--config", "c.json", "--bundle=/b", "script.jsonl"}, &why);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->configFile, "c.json");
    EXPECT_EQ(o->bundleDir, "/b");
    EXPECT_EQ(o->script, "script.jsonl");
    auto none = shell::parseOptions({}, &why);
    ASSERT_TRUE(none);
    // The field stays unset instead of becoming an empty text, so a missing script differs from
    // the dash below, which is kept as it stands.
    EXPECT_FALSE(none->script) << "no script: the bundled one";
    EXPECT_EQ(shell::parseOptions({"-"}, &why)->script, "-");
}

}  // namespace
