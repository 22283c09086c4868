// AppDelegate: application start-up and the forwarding of the application's
// system events to the plugin bridge as notifications.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_config.h"
#include "shell/main_view_controller.h"
#include "shell/window.h"

namespace shell {

class Application;

// The analytics calls the launch makes (the platform's AnalyticsService by
// default; tests put a recorder in its place).
struct AnalyticsCalls {
    std::function<void(const std::string& appKey, int reportPolicy, const std::string& channel)> startAnalytics;
    std::function<void(const std::string& version)> setAnalyticsAppVersion;
    std::function<void(bool enabled)> setAnalyticsLogging;
    static AnalyticsCalls platformService();
};

// The setting that holds the analytics application key, and its default.
inline constexpr const char* kAnalyticsAppKeySetting = "analytics.appKey";
inline constexpr const char* kAnalyticsAppKeyDefault = "7c1d93ab0e2f4a6b8d5c0e13";
inline constexpr const char* kAnalyticsChannel = "Web";
inline constexpr int kAnalyticsReportPolicy = 1;
inline constexpr std::size_t kURLCacheMemoryCapacity = 8 * 1024 * 1024;
inline constexpr std::size_t kURLCacheDiskCapacity = 32 * 1024 * 1024;
inline constexpr const char* kURLCacheDiskPath = "nsurlcache";

// Registers the shell's settings with their defaults (idempotent).
void registerShellSettings();

class AppDelegate {
 public:
    // init: cookie accept policy always; a shared URL cache of 8 MiB memory,
    // 32 MiB disk under "nsurlcache".
    explicit AppDelegate(bridge::BridgeConfig config = bridge::BridgeConfig::defaults(),
                         AnalyticsCalls analytics = AnalyticsCalls::platformService());
    ~AppDelegate();

    // The launch sequence; the launch options are ignored. Returns YES.
    bool applicationDidFinishLaunchingWithOptions(Application& application, const nlohmann::json& launchOptions);
    // With a URL: posts BridgeOpenURLNotification with it and returns YES;
    // without: posts nothing and returns NO.
    bool applicationOpenURLSourceApplicationAnnotation(Application& application, const std::optional<std::string>& url,
                                                       const std::string& sourceApplication,
                                                       const nlohmann::json& annotation);
    void applicationDidReceiveLocalNotification(Application& application, const nlohmann::json& notification);
    // Posts BridgeRemoteNotification with the token's description stripped
    // of every "<", ">" and " ".
    void applicationDidRegisterForRemoteNotificationsWithDeviceToken(Application& application,
                                                                     const std::string& deviceTokenDescription);
    void applicationDidFailToRegisterForRemoteNotificationsWithError(Application& application,
                                                                     const std::string& error);
    // 30: portrait, upside-down portrait, landscape left and right.
    unsigned applicationSupportedInterfaceOrientationsForWindow(Application& application, Window* window);
    // Empties the shared URL cache.
    void applicationDidReceiveMemoryWarning(Application& application);

    Window* window() const { return window_.get(); }
    void setWindow(std::unique_ptr<Window> window) { window_ = std::move(window); }
    bridge::WebShellController* viewController() const { return viewController_.get(); }
    void setViewController(std::unique_ptr<bridge::WebShellController> controller) {
        viewController_ = std::move(controller);
    }

 private:
    bridge::BridgeConfig config_;
    AnalyticsCalls analytics_;
    // Declared before the window so the window (which points at the
    // controller) goes first.
    std::unique_ptr<bridge::WebShellController> viewController_;
    std::unique_ptr<Window> window_;
};

}  // namespace shell
