// Fixture of the service plugin tests: the real bridge controller on a driven
// clock, a page that records answers and scripts in order, opened URLs, and
// application URLs routed to the plugins as the shell routes them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_plugin.h"
#include "bridge/web_shell_controller.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/url_opener.h"

namespace service_test {

struct Received {
    std::string callbackId;  // "" for a script
    bridge::BridgeResult result;
    std::string script;
    platform::TimePoint at;

    std::string text() const {
        return result.message() && result.message()->is_string() ? result.message()->get<std::string>() : std::string();
    }
};

class RecordingPage : public bridge::Page {
 public:
    std::vector<Received> received;
    void deliverResult(const std::string& callbackId, const bridge::BridgeResult& result) override {
        received.push_back({callbackId, result, {}, platform::clock().now()});
    }
    void evaluateScript(const std::string& script) override {
        received.push_back({"", {}, script, platform::clock().now()});
    }
    std::vector<Received> to(const std::string& id) const {
        std::vector<Received> out;
        for (const auto& r : received)
            if (r.callbackId == id) out.push_back(r);
        return out;
    }
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (const auto& r : received)
            if (r.callbackId.empty()) out.push_back(r.script);
        return out;
    }
};

class ServicePluginFixture : public ::testing::Test {
 protected:
    ServicePluginFixture() : scoped(clock) {}
    void SetUp() override {
        // Work handed to pool threads (payment starts, completions) may take
        // long under the sanitizers on a busy machine: wait for it before time moves.
        clock.setSettleLimit(std::chrono::seconds(10));
        platform::settings().reset();
        platform::RunLoop::main().cancelAll();
        platform::setSystemURLHandler([this](const std::string& url) { opened.push_back(url); });
        platform::setApplicationURLHandler([](const std::string& url) {
            platform::NotificationCenter::defaultCenter().post(bridge::BridgeOpenURLNotification, url);
        });
        controller = std::make_unique<bridge::WebShellController>();
        controller->setPage(&page);
        startDelayThread();
    }
    // The pool's delayed submissions run on a thread that starts on first use;
    // until it waits on the clock, the driven clock cannot see its timers.
    // Started here, it is waiting before a test hands it any.
    void startDelayThread() {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        platform::globalQueue().asyncAfter(platform::Duration(0), [ran] { *ran = true; });
        for (int i = 0; i < 100000 && !*ran; ++i) run(std::chrono::microseconds(1));
    }
    void TearDown() override {
        run(std::chrono::seconds(30));  // lets late completions find the controller still there
        controller.reset();
        run(std::chrono::milliseconds(10));
        platform::setSystemURLHandler(nullptr);
        platform::setApplicationURLHandler(nullptr);
        platform::RunLoop::main().cancelAll();
        platform::settings().reset();
    }

    std::string call(const std::string& service, const std::string& action,
                     nlohmann::json args = nlohmann::json::array()) {
        const std::string id = "c" + std::to_string(++calls);
        controller->execute(bridge::BridgeCommand(id, service, action, std::move(args)));
        return id;
    }
    void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }
    void openApplication(const std::string& url) {
        platform::NotificationCenter::defaultCenter().post(bridge::BridgeOpenURLNotification, url);
    }
    template <class P>
    P* plugin(const std::string& service) {
        return dynamic_cast<P*>(controller->existingInstance(service));
    }

    platform::ManualClock clock;
    platform::ScopedClock scoped;
    std::unique_ptr<bridge::WebShellController> controller;
    RecordingPage page;
    std::vector<std::string> opened;
    int calls = 0;
};

}  // namespace service_test
