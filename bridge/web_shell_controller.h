// WebShellController: the view controller that hosts the page. It reads the
// bridge configuration, loads the start page when its view loads, creates
// plugins (one per service) and dispatches the page's calls to them on the
// main thread, and is the BridgeDelegate the plugins answer through.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/bridge_delegate.h"
#include "bridge/bridge_plugin.h"
#include "bridge/web_view.h"
#include "platform/notification_center.h"

namespace bridge {

// The page side: where answers and page scripts end up (the page host).
class Page {
 public:
    virtual ~Page() = default;
    // Runs the page's callback for callbackId (main thread).
    virtual void deliverResult(const std::string& callbackId, const BridgeResult& result) = 0;
    // Runs script text in the page (main thread).
    virtual void evaluateScript(const std::string& script) = 0;
};

class WebShellController : public BridgeDelegate {
 public:
    explicit WebShellController(BridgeConfig config = BridgeConfig::defaults(),
                                const PluginRegistry& registry = PluginRegistry::instance());
    ~WebShellController() override;
    WebShellController(const WebShellController&) = delete;
    WebShellController& operator=(const WebShellController&) = delete;

    // Where answers and scripts go; without a page they are only logged.
    void setPage(Page* page) { page_ = page; }
    Page* page() const { return page_; }

    // --- View life cycle (main thread) ---
    // The web view; loads the view first when it is not loaded yet.
    WebView& view();
    bool isViewLoaded() const { return webView_ != nullptr; }
    // Creates the web view.
    virtual void loadView();
    // Creates the start-up plugins, then loads the start page.
    virtual void viewDidLoad();
    // The web view finished loading the start page.
    virtual void webViewDidFinishLoad(WebView& webView);
    virtual void didReceiveMemoryWarning() {}

    // --- The bridge ---
    // Runs one page call: on the main thread (queued to it when called
    // elsewhere). The plugin instance is created on the service's first call;
    // an unknown service or action is logged and nothing else happens; an
    // exception thrown by an action is logged, never let through.
    void execute(const BridgeCommand& command);
    // The service's plugin, created (with onPluginStart) on first use; nullptr
    // for a service whose class is not registered.
    BridgePlugin* getCommandInstance(const std::string& service);
    // The service's plugin if it was created already.
    BridgePlugin* existingInstance(const std::string& service) const;
    const BridgeConfig& config() const { return config_; }

    // --- BridgeDelegate ---
    void sendResult(const BridgeResult& result, const std::string& callbackId) override;
    void runOnWorker(std::function<void()> block) override;
    void evaluateScript(const std::string& script) override;
    const BridgeSettings& settings() const override { return config_.preferences; }

    // --- The page's callbacks ---
    // A callback id lives from the page's call until its first answer without
    // keep-callback; answers to a forgotten id are dropped. At most
    // kMaxPendingCallbacks ids are kept (the oldest is forgotten first), so
    // calls that are never answered cannot grow memory without bound.
    static constexpr std::size_t kMaxPendingCallbacks = 10000;
    bool isCallbackPending(const std::string& callbackId) const;
    std::size_t pendingCallbackCount() const { return pendingOrder_.size(); }

 private:
    struct Instance {
        std::unique_ptr<BridgePlugin> plugin;
        const PluginRegistry::PluginClass* pluginClass = nullptr;
        platform::NotificationCenter::ObserverId openURLObserver = 0;
    };

    void executeOnMain(const BridgeCommand& command);
    void deliver(const BridgeResult& result, const std::string& callbackId);
    void rememberCallback(const std::string& callbackId);
    void forgetCallback(const std::string& callbackId);

    BridgeConfig config_;
    const PluginRegistry& registry_;
    Page* page_ = nullptr;
    std::unique_ptr<WebView> webView_;
    std::map<std::string, Instance> instances_;  // by service
    // True while an action runs: a main-thread answer given during the
    // action reaches the page at once, any other answer is queued.
    bool executing_ = false;
    std::list<std::string> pendingOrder_;
    std::unordered_map<std::string, std::list<std::string>::iterator> pending_;
    // Queued deliveries hold a weak reference: they are dropped, not run,
    // once the controller is gone.
    std::shared_ptr<WebShellController*> self_;
};

}  // namespace bridge
