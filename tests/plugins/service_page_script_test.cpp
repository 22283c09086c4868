// The bundled page script's service lines, played through the page host
// against the simulated services that zizar starts on its embedded defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bridge/bundle.h"
#include "bridge/page_host.h"
#include "platform/analytics.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/payment_service.h"
#include "service_plugin_support.h"
#include "sim/servers/service_simulations.h"

namespace {

using namespace std::chrono_literals;

// The application's side of the host: opened URLs reach the plugins.
class Events : public bridge::SystemEvents {
 public:
    bool openURL(const std::optional<std::string>& url) override {
        if (!url) return false;
        platform::NotificationCenter::defaultCenter().post(bridge::BridgeOpenURLNotification, *url);
        return true;
    }
    void memoryWarning() override {}
    void registeredForRemoteNotifications(const std::string&) override {}
    void failedToRegisterForRemoteNotifications(const std::string&) override {}
    void receivedLocalNotification(const nlohmann::json&) override {}
};

// Returns the script's lines in file order, cut down to the listed services and the host's wait
// steps. The waits stay in because they move the virtual clock on between calls.
std::vector<std::string> serviceLines() {
    static const std::set<std::string> services = {"AppUpdate", "PaymentPlugin", "AMapPlugin", "OutAppBrowser", "UMeng",
                                                   "HsReader"};
    std::ifstream in(std::string(ZIZAR_SOURCE_DIR) + "/www/page-script.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a malformed line parses to a discarded value and is skipped. The
        // object check has to come before value(), which throws on other JSON types.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (services.count(j.value("service", "")) || (j.contains("host") && j["host"] == "wait")) lines.push_back(line);
    }
    return lines;
}

TEST(ServicePageScript, BundledScriptPlaysAgainstTheSimulatedServices) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    clock.setSettleLimit(std::chrono::seconds(10));
    // The pool's delay thread starts on first use: have it waiting on the clock first.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The task shares ownership of the flag, so the flag outlives the loop below even if that
    // gives up first. The loop is bounded at 100000 steps of 1 µs, which is 0.1 s of virtual time.
    platform::globalQueue().asyncAfter(platform::Duration(0), [ran] { *ran = true; });
    for (int i = 0; i < 100000 && !*ran; ++i) platform::RunLoop::main().runFor(std::chrono::microseconds(1));
    platform::settings().reset();
    bridge::MainBundle::resetInfoForTesting();
    platform::PaymentService::defaultService().resetForTesting();
    // mkdtemp fills in the X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-script-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    platform::setDataDirectory(dir);
    platform::AnalyticsService::resetForTesting();
    platform::AnalyticsService::startAnalytics("7c1d93ab0e2f4a6b8d5c0e13", 1, "Web");
    // Starting the simulations stores the update server's address in the settings, as the check
    // below shows, so the settings must be reset before this point and not after it.
    const auto sims = sim::servers::startServiceSimulations();
    ASSERT_TRUE(sims->update);
    const std::string server = sims->update->baseURL();
    EXPECT_EQ(platform::settings().getString("appUpdate.server"), server);

    // The streams are declared outside this block because the host writes to them. Leaving the
    // block destroys the host first, then the events and the controller, before the output is
    // read.
    std::ostringstream out, err;
    {
        bridge::WebShellController controller;
        Events events;
        bridge::PageHost host(controller, &events, out, err);
        for (const auto& line : serviceLines()) {
            const auto step = host.handleLine(line);
            // A wait step is only reported back by the host; the time passes here, on the main run
            // loop.
            if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
        }
        // One more second lets answers still pending after the last line arrive.
        platform::RunLoop::main().runFor(1s);
    }
    std::vector<nlohmann::json> lines;
    std::map<std::string, nlohmann::json> answers;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) {
        lines.push_back(nlohmann::json::parse(l));
        // Answers are keyed by callback id, and a later one replaces an earlier one. The full
        // sequence stays in lines for the order checks.
        if (lines.back().contains("callbackId")) answers[lines.back()["callbackId"]] = lines.back();
    }
    auto text = [&](const char* id) { return answers.count(id) ? answers[id].value("message", std::string()) : "<none>"; };
    EXPECT_EQ(text("Update1"),
              "1.1.0|修复已知问题，提升读卡速度|" + server + "/DownloadFiles/download.html|http://s.zizar.example/zqappi|1.0.0");
    EXPECT_EQ(text("Update2"), "goUpdate");
    EXPECT_EQ(text("Version1"), "1.0.0");
    // The payment message is itself JSON text inside the answer, so it is parsed a second time.
    EXPECT_EQ(nlohmann::json::parse(text("Pay1"))["state"], "paid");
    EXPECT_EQ(answers["Map1"]["status"], 1);
    EXPECT_EQ(answers["Map2"]["message"]["city"], "模拟市");
    EXPECT_EQ(answers["Map3"]["status"], 1);
    EXPECT_EQ(text("Link1"), "打开在线客服: https://help.zizar.example/chat");
    EXPECT_EQ(text("Link2"), "打开在线客服: 在线客服");
    EXPECT_EQ(text("Record1"), "record, open_card");
    EXPECT_EQ(text("Hello1"), "Hello, zizar");

    std::vector<std::string> openedURLs;
    int events = 0;
    for (const auto& l : lines) {
        if (l.contains("openURL")) openedURLs.push_back(l["openURL"]);
        if (l.contains("evaluateScript")) ++events;
    }
    // The whole list is compared, so order and number count: the update page, then the one Link1
    // names, and no third address for Link2.
    EXPECT_EQ(openedURLs, (std::vector<std::string>{server + "/DownloadFiles/download.html", "https://help.zizar.example/chat"}));
    EXPECT_EQ(events, 2);
    // The download page line comes before the "goUpdate" answer.
    const auto at = [&](auto pred) { return std::find_if(lines.begin(), lines.end(), pred) - lines.begin(); };
    EXPECT_LT(at([](const nlohmann::json& l) { return l.contains("openURL"); }),
              at([](const nlohmann::json& l) { return l.value("callbackId", "") == "Update2"; }));
    EXPECT_EQ(err.str(), "");

    // The event file is read before the analytics reset and the removal of the data directory
    // below.
    std::ifstream analytics(platform::AnalyticsService::eventFile());
    std::string all((std::istreambuf_iterator<char>(analytics)), {});
    EXPECT_NE(all.find("\"open_card\""), std::string::npos);

    platform::AnalyticsService::resetForTesting();
    platform::settings().reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, so leftover
    // files do not fail the test.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
