/*
 * Turns page calls into plugin actions on the main thread and carries the answers back. execute()
 * brings a call to that thread, executeOnMain() finds or creates the plugin and runs the action,
 * and sendResult() leads to deliver(), which passes an answer on while its callback id is pending.
 * The executing_ flag decides whether an answer goes out at once or through the main queue.
 * Loading the view is separate: view() triggers it, and execute() does not.
 */
#include "bridge/web_shell_controller.h"

#include <exception>

#include "bridge/bundle.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"

namespace bridge {

WebShellController::WebShellController(BridgeConfig config, const PluginRegistry& registry)
    : config_(std::move(config)), registry_(registry), self_(std::make_shared<WebShellController*>(this)) {}

WebShellController::~WebShellController() {
    // Dropped first, so that from here on queued blocks fail to lock their weak reference and do
    // nothing.
    self_.reset();
    // The observers hold raw plugin pointers and must be gone before the plugins are destroyed.
    for (auto& [service, instance] : instances_)
        if (instance.openURLObserver != 0)
            platform::NotificationCenter::defaultCenter().removeObserver(instance.openURLObserver);
    instances_.clear();
}

WebView& WebShellController::view() {
    // loadView() sets webView_ before viewDidLoad() runs, so a start-up plugin that calls view()
    // gets the existing view and does not start a second load. The fallback covers an override of
    // loadView() that creates none.
    if (!webView_) {
        loadView();
        if (!webView_) webView_ = std::make_unique<WebView>();
        viewDidLoad();
    }
    return *webView_;
}

void WebShellController::loadView() {
    webView_ = std::make_unique<WebView>();
    webView_->didFinishLoad = [this](WebView& v) { webViewDidFinishLoad(v); };
}

void WebShellController::viewDidLoad() {
    // A service without a registered class is logged and the rest still start. Creating the
    // plugins before loadPage() means they exist when the load is reported as finished.
    for (const std::string& service : config_.startupPlugins) {
        if (getCommandInstance(service) == nullptr)
            platform::logError("bridge: start-up plugin \"" + service + "\" has no registered class \"" +
                               config_.classForService(service) + "\"");
    }
    webView_->loadPage(MainBundle::pathForResource(config_.startPage));
}

void WebShellController::webViewDidFinishLoad(WebView& webView) {
    platform::logInfo("bridge: page " + webView.page().string() + " loaded");
}

BridgePlugin* WebShellController::existingInstance(const std::string& service) const {
    auto it = instances_.find(service);
    return it == instances_.end() ? nullptr : it->second.plugin.get();
}

// Finds the service's plugin or builds it: the configuration maps the service to a class name and
// the registry maps that name to a factory. Nothing is stored when either the class or the new
// object is missing, so a later call tries again.
BridgePlugin* WebShellController::getCommandInstance(const std::string& service) {
    if (auto it = instances_.find(service); it != instances_.end()) return it->second.plugin.get();
    const std::string className = config_.classForService(service);
    const PluginRegistry::PluginClass* pluginClass = registry_.find(className);
    if (pluginClass == nullptr) return nullptr;
    Instance instance;
    instance.pluginClass = pluginClass;
    instance.plugin = pluginClass->create();
    if (!instance.plugin) return nullptr;
    BridgePlugin* plugin = instance.plugin.get();
    // Set before onPluginStart(), so the plugin can already use its delegate and view controller
    // there.
    plugin->webView_ = webView_.get();
    plugin->viewController_ = this;
    plugin->commandDelegate_ = this;
    plugin->serviceName_ = service;
    // Captures the plugin's address, which stays the same when the owning pointer moves into the
    // map below.
    instance.openURLObserver = platform::NotificationCenter::defaultCenter().addObserver(
        BridgeOpenURLNotification, [plugin](const platform::Notification& n) { plugin->onOpenURL(n); });
    // Stored before onPluginStart(), so a lookup of the same service from inside it finds this
    // instance and does not create another. A plugin whose start throws stays stored and is still
    // returned.
    instances_.emplace(service, std::move(instance));
    try {
        plugin->onPluginStart();
    } catch (const std::exception& e) {
        platform::logError("bridge: " + service + " failed to start: " + e.what());
    } catch (...) {
        platform::logError("bridge: " + service + " failed to start");
    }
    return plugin;
}

void WebShellController::execute(const BridgeCommand& command) {
    if (platform::isMainThread()) {
        executeOnMain(command);
        return;
    }
    // The command is copied into the block, and the weak reference covers a controller destroyed
    // before the block runs.
    std::weak_ptr<WebShellController*> self = self_;
    platform::mainQueue().async([self, command] {
        if (auto s = self.lock()) (*s)->executeOnMain(command);
    });
}

void WebShellController::executeOnMain(const BridgeCommand& command) {
    // Must precede the action, which may answer at once: deliver() drops answers to ids that are
    // not pending.
    rememberCallback(command.callbackId());
    BridgePlugin* plugin = getCommandInstance(command.service());
    if (plugin == nullptr) {
        platform::logError("bridge: plugin \"" + excerpt(command.service()) + "\" (class \"" +
                           excerpt(config_.classForService(command.service())) + "\") not found; call ignored");
        return;
    }
    // The entry is sure to exist, since getCommandInstance() has just returned a plugin from the
    // map.
    const PluginRegistry::PluginClass* pluginClass = instances_.at(command.service()).pluginClass;
    auto action = pluginClass->actions.find(command.action());
    if (action == pluginClass->actions.end()) {
        platform::logError("bridge: method \"" + excerpt(command.action()) + "\" not defined in plugin \"" +
                           excerpt(command.service()) + "\"");
        return;
    }
    // Actions can nest. If action A calls execute() for B, the flag goes back to true after B, so
    // A's later answers are still delivered at once. The destructor restores it on exceptions too.
    const bool outerExecuting = executing_;
    executing_ = true;
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{executing_, outerExecuting};
    try {
        action->second(*plugin, command);
    } catch (const std::exception& e) {
        platform::logError("bridge: " + command.service() + "." + command.action() + " failed: " + e.what());
    } catch (...) {
        platform::logError("bridge: " + command.service() + "." + command.action() + " failed");
    }
}

void WebShellController::sendResult(const BridgeResult& result, const std::string& callbackId) {
    if (platform::isMainThread() && executing_) {
        deliver(result, callbackId);
        return;
    }
    std::weak_ptr<WebShellController*> self = self_;
    platform::mainQueue().async([self, result, callbackId] {
        if (auto s = self.lock()) (*s)->deliver(result, callbackId);
    });
}

void WebShellController::deliver(const BridgeResult& result, const std::string& callbackId) {
    // Means "no answer yet": the id stays pending for a later result.
    if (result.status() == BridgeStatus::NoResult && result.keepCallback()) return;
    // An empty id is never recorded, so answers to calls without a callback end here as well.
    if (!isCallbackPending(callbackId)) {
        platform::logInfo("bridge: answer to forgotten callback \"" + excerpt(callbackId) + "\" dropped");
        return;
    }
    // Forgotten before delivery, so the id is already finished if the page calls back into the
    // controller.
    if (!result.keepCallback()) forgetCallback(callbackId);
    if (page_ != nullptr)
        page_->deliverResult(callbackId, result);
    else
        platform::logInfo("bridge: answer to \"" + excerpt(callbackId) + "\" has no page to reach");
}

void WebShellController::runOnWorker(std::function<void()> block) { platform::globalQueue().async(std::move(block)); }

// Without a page the script is dropped. The queued branch looks at page_ when the block runs, so a
// page set in the meantime receives it.
void WebShellController::evaluateScript(const std::string& script) {
    // Queued like an answer outside an action, so scripts and answers reach
    // the page in the order they were given.
    if (!platform::isMainThread() || !executing_) {
        std::weak_ptr<WebShellController*> self = self_;
        platform::mainQueue().async([self, script] {
            if (auto s = self.lock())
                if ((*s)->page_ != nullptr) (*s)->page_->evaluateScript(script);
        });
        return;
    }
    if (page_ != nullptr) page_->evaluateScript(script);
}

bool WebShellController::isCallbackPending(const std::string& callbackId) const {
    return pending_.count(callbackId) != 0;
}

// Records an id as the newest. A reused id is removed first, so the list and the map hold it once
// and it moves to the back. With 10000 ids pending, a new one pushes out the oldest.
void WebShellController::rememberCallback(const std::string& callbackId) {
    if (callbackId.empty()) return;
    forgetCallback(callbackId);
    pendingOrder_.push_back(callbackId);
    // List iterators stay valid while other ids come and go, which lets forgetCallback() remove an
    // id without searching the list.
    pending_[callbackId] = std::prev(pendingOrder_.end());
    while (pendingOrder_.size() > kMaxPendingCallbacks) {
        platform::logWarn("bridge: too many unanswered calls; forgetting callback \"" + pendingOrder_.front() + "\"");
        // The map entry goes first, because its key is read from the list node that is then
        // removed.
        pending_.erase(pendingOrder_.front());
        pendingOrder_.pop_front();
    }
}

void WebShellController::forgetCallback(const std::string& callbackId) {
    auto it = pending_.find(callbackId);
    if (it == pending_.end()) return;
    pendingOrder_.erase(it->second);
    pending_.erase(it);
}

}  // namespace bridge
