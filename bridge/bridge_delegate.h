// BridgeDelegate: what a plugin calls to answer the page, run work in the
// background, run script in the page and read the bridge's settings.
#pragma once

#include <functional>
#include <string>

#include "bridge/bridge_result.h"
#include "bridge/bridge_settings.h"

namespace bridge {

class BridgeDelegate {
 public:
    virtual ~BridgeDelegate() = default;
    // Answers the page call callbackId. Callable from any thread; the page's
    // callback always runs on the main thread: at once when called on the
    // main thread during the action, else queued to the main thread. Without keep-callback the page forgets
    // the callback id after this answer and drops later answers to it.
    virtual void sendResult(const BridgeResult& result, const std::string& callbackId) = 0;
    // Runs block on the shared default-priority background queue.
    virtual void runOnWorker(std::function<void()> block) = 0;
    // Evaluates script text in the page, on the main thread.
    virtual void evaluateScript(const std::string& script) = 0;
    // The preferences of the bridge configuration file.
    virtual const BridgeSettings& settings() const = 0;
};

}  // namespace bridge
