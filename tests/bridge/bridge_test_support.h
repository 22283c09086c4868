// Shared fixtures of the bridge tests: a probe plugin that exercises every
// part of the bridge contract, and a page that records what reaches it.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_plugin.h"
#include "bridge/page_host.h"
#include "bridge/web_shell_controller.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace bridge_test {

// What the page received, in order, one JSON text per answer or script.
class RecordingPage : public bridge::Page {
 public:
    // Each call, here and in evaluateScript, adds one entry to both vectors, so onMain[i] tells
    // whether lines[i] arrived on the main thread.
    void deliverResult(const std::string& callbackId, const bridge::BridgeResult& result) override {
        onMain.push_back(platform::isMainThread());
        lines.push_back(bridge::dumpJson(result.toJson(callbackId)));
    }
    void evaluateScript(const std::string& script) override {
        onMain.push_back(platform::isMainThread());
        lines.push_back("script:" + script);
    }
    std::vector<std::string> lines;
    std::vector<bool> onMain;
};

// Kept outside the plugin object, so a test can read the counts without holding a Probe and they
// outlast the instance. Assigning {} to probe() puts them back to zero.
struct ProbeCounters {
    int created = 0;
    int started = 0;
    std::vector<std::string> openedURLs;
    std::vector<bool> actionOnMain;
};
// An inline function with a local static gives one object to the whole test program, however many
// source files include this header.
inline ProbeCounters& probe() {
    static ProbeCounters c;
    return c;
}

class Probe : public bridge::BridgePlugin {
 public:
    // Construction and start are counted apart, so a test can tell a plugin that was only created
    // from one that was also started.
    Probe() { ++probe().created; }
    void onPluginStart() override {
        ++probe().started;
        // Sampled during the start call itself: it is true only if the delegate and the view
        // controller were both already set at that moment.
        startedWithDelegate = commandDelegate() != nullptr && viewController() != nullptr;
    }
    // The service name in front keeps two probes registered under different names apart in the
    // shared list. The any_cast throws std::bad_any_cast if the notification's object is not a
    // std::string.
    void onOpenURL(const platform::Notification& n) override {
        probe().openedURLs.push_back(serviceName() + ":" + std::any_cast<std::string>(n.object));
    }

    // Answers what argument 0 is: "absent", "null" or its "%@" form.
    void arg(const bridge::BridgeCommand& c) {
        probe().actionOnMain.push_back(platform::isMainThread());
        // A null pointer here means a real value, which is then described. Args [] give "absent",
        // [null] gives "null" and ["x"] gives "x".
        const char* what = c.isAbsent(0) ? "absent" : c.isNull(0) ? "null" : nullptr;
        sendResult(bridge::BridgeResult::ok(what ? what : c.describeArgument(0)), c.callbackId());
    }
    // Answers twice without keep-callback: only the first reaches the page.
    void twice(const bridge::BridgeCommand& c) {
        sendResult(bridge::BridgeResult::ok("first"), c.callbackId());
        sendResult(bridge::BridgeResult::ok("second"), c.callbackId());
    }
    // Answers twice with keep-callback, then once without, then once more.
    void keep(const bridge::BridgeCommand& c) {
        // Answer 3 lacks keep-callback and so ends the callback, which makes 4 the one answer that
        // must not arrive.
        sendResult(bridge::BridgeResult::ok(1).setKeepCallback(true), c.callbackId());
        sendResult(bridge::BridgeResult::ok(2).setKeepCallback(true), c.callbackId());
        sendResult(bridge::BridgeResult::ok(3), c.callbackId());
        sendResult(bridge::BridgeResult::ok(4), c.callbackId());
    }
    // Answers from the worker queue (another thread).
    void worker(const bridge::BridgeCommand& c) {
        // The id is copied because the job runs after this action may have returned, when the
        // command reference can no longer be relied on. The plugin is captured by pointer and has
        // to outlive the job.
        const std::string id = c.callbackId();
        commandDelegate()->runOnWorker([this, id] {
            workerOnMain = platform::isMainThread();
            sendResult(bridge::BridgeResult::error("from worker"), id);
        });
    }
    void noMessage(const bridge::BridgeCommand& c) { sendResult(bridge::BridgeResult::ok(), c.callbackId()); }
    void never(const bridge::BridgeCommand&) {}
    void script(const bridge::BridgeCommand& c) {
        // The argument is pasted in as script source without quoting, so the caller supplies the
        // quotes: the text "x", quotes included, becomes fireDocumentEvent('x',"x").
        commandDelegate()->evaluateScript("cordova.fireDocumentEvent('x'," + c.describeArgument(0) + ")");
    }
    void setting(const bridge::BridgeCommand& c) {
        // The fallback text makes a missing setting visible in the answer instead of looking like
        // an empty one.
        sendResult(bridge::BridgeResult::ok(commandDelegate()->settings().getString(c.describeArgument(0), "<unset>")),
                   c.callbackId());
    }
    // Answers 30 s later from a main-loop timer.
    void later(const bridge::BridgeCommand& c) {
        // As in worker(), the id is copied for a callback that runs long after the command has
        // been handled.
        const std::string id = c.callbackId();
        platform::RunLoop::current().addTimer(std::chrono::seconds(30),
                                              [this, id] { sendResult(bridge::BridgeResult::ok("late"), id); });
    }
    // Leaves by exception before any answer is sent, so dealing with it falls to the code that
    // invoked the action.
    void fail(const bridge::BridgeCommand&) { throw std::runtime_error("probe failure"); }
    void badUtf8(const bridge::BridgeCommand& c) {
        // The bytes FF and FE cannot occur in valid UTF-8, and the JSON library's dump() throws on
        // them by default, so this answer tests how results are turned into text.
        sendResult(bridge::BridgeResult::ok(std::string("ok\xFF\xFE")), c.callbackId());
    }
    void chinese(const bridge::BridgeCommand& c) {
        sendResult(bridge::BridgeResult::ok("读卡超时，请稍后重试"), c.callbackId());
    }

    bool startedWithDelegate = false;
    // Written on the worker thread and read from the test's, hence atomic. It starts as true, so a
    // false proves that the job really ran, and ran off the main thread.
    std::atomic<bool> workerOnMain{true};
};

// The strings are the action names that page lines use; a new probe method can be called from a
// line only after it is listed here. A second call with another name registers the same class as a
// separate service.
inline void addProbe(bridge::PluginRegistry& registry, const std::string& name = "Probe") {
    registry.add<Probe>(name, {{"arg", &Probe::arg},
                               {"twice", &Probe::twice},
                               {"keep", &Probe::keep},
                               {"worker", &Probe::worker},
                               {"noMessage", &Probe::noMessage},
                               {"never", &Probe::never},
                               {"script", &Probe::script},
                               {"setting", &Probe::setting},
                               {"fail", &Probe::fail},
                               {"later", &Probe::later},
                               {"badUtf8", &Probe::badUtf8},
                               {"chinese", &Probe::chinese}});
}

}  // namespace bridge_test
