// BridgePlugin: the base of every page plugin, and the registry through which
// a plugin class declares its name and its actions.
//
// A plugin (say plugins/hs_reader.{h,cpp}):
//
//   class HsReader : public bridge::BridgePlugin {
//    public:
//     void goRead(const bridge::BridgeCommand& command);
//     void greet(const bridge::BridgeCommand& command);
//   };
//
//   // in hs_reader.cpp, at namespace scope:
//   ZIZAR_BRIDGE_PLUGIN(HsReader,
//                       {"goRead", &HsReader::goRead},
//                       {"greet", &HsReader::greet})
//
// The bridge then creates one HsReader for the service "HsReader" on the
// first page call (or at start for start-up plugins), calls onPluginStart()
// once, and calls the member registered under the call's action name, on the
// main thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_command.h"
#include "bridge/bridge_delegate.h"
#include "platform/notification_center.h"

namespace bridge {

class WebView;
class WebShellController;

// Posted with the opened URL (a std::string) as the object.
inline constexpr const char* BridgeOpenURLNotification = "BridgeOpenURLNotification";
// Posted with the received local notification (a nlohmann::json) as object.
inline constexpr const char* BridgeLocalNotification = "BridgeLocalNotification";
// Posted with the device token's bare hexadecimal digits (a std::string).
inline constexpr const char* BridgeRemoteNotification = "BridgeRemoteNotification";
// Posted with the registration error (a std::string) as object.
inline constexpr const char* BridgeRemoteNotificationError = "BridgeRemoteNotificationError";

class BridgePlugin {
 public:
    BridgePlugin() = default;
    virtual ~BridgePlugin() = default;
    BridgePlugin(const BridgePlugin&) = delete;
    BridgePlugin& operator=(const BridgePlugin&) = delete;

    // Called once, on the main thread, after the plugin got its web view,
    // controller and delegate. The base does nothing.
    virtual void onPluginStart() {}
    // Called on the main thread each time the application is opened with a
    // URL; the notification's object is the URL (std::string). Base: nothing.
    virtual void onOpenURL(const platform::Notification& notification) { (void)notification; }

    WebView* webView() const { return webView_; }
    WebShellController* viewController() const { return viewController_; }
    BridgeDelegate* commandDelegate() const { return commandDelegate_; }
    // The service name the page calls this instance by.
    const std::string& serviceName() const { return serviceName_; }

    // Shorthand for commandDelegate()->sendResult(result, callbackId).
    void sendResult(const BridgeResult& result, const std::string& callbackId) const;

 private:
    friend class WebShellController;
    WebView* webView_ = nullptr;
    WebShellController* viewController_ = nullptr;
    BridgeDelegate* commandDelegate_ = nullptr;
    std::string serviceName_;
};

// Plugin classes by class name, each with its factory and its actions.
class PluginRegistry {
 public:
    using Factory = std::function<std::unique_ptr<BridgePlugin>()>;
    using Action = std::function<void(BridgePlugin&, const BridgeCommand&)>;

    struct PluginClass {
        std::string name;
        Factory create;
        std::map<std::string, Action> actions;
    };

    // The process-wide registry that ZIZAR_BRIDGE_PLUGIN fills.
    static PluginRegistry& instance();

    // Adds a class; false (and a log line) when the name is already taken.
    bool add(PluginClass pluginClass);

    // Adds class P under name with the member functions named by actions.
    template <class P>
    bool add(std::string name,
             std::initializer_list<std::pair<const char*, void (P::*)(const BridgeCommand&)>> actions) {
        PluginClass c;
        c.name = std::move(name);
        c.create = [] { return std::unique_ptr<BridgePlugin>(std::make_unique<P>()); };
        for (const auto& [action, member] : actions) {
            auto fn = member;
            c.actions[action] = [fn](BridgePlugin& plugin, const BridgeCommand& command) {
                (static_cast<P&>(plugin).*fn)(command);
            };
        }
        return add(std::move(c));
    }

    // The class registered under name, or nullptr. The pointer stays valid
    // while the registry lives (classes are never removed).
    const PluginClass* find(const std::string& name) const;
    std::vector<std::string> classNames() const;

 private:
    mutable std::mutex mu_;
    std::map<std::string, std::unique_ptr<PluginClass>> classes_;
};

}  // namespace bridge

#define ZIZAR_BRIDGE_PLUGIN_CAT2(a, b) a##b
#define ZIZAR_BRIDGE_PLUGIN_CAT(a, b) ZIZAR_BRIDGE_PLUGIN_CAT2(a, b)

// Registers plugin class Class under its own name with its actions, each
// given as {"actionName", &Class::member}. Write it once, at namespace scope,
// in the plugin's .cpp file (inside the plugin's namespace, if it has one).
#define ZIZAR_BRIDGE_PLUGIN(Class, ...)                                                         \
    namespace {                                                                                 \
    [[maybe_unused]] const bool ZIZAR_BRIDGE_PLUGIN_CAT(zizarBridgePluginRegistered_, Class) = \
        ::bridge::PluginRegistry::instance().add<Class>(#Class, {__VA_ARGS__});                 \
    }
