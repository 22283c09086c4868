/*
 * Sets up the process-wide web state, brings up the window with its page, and passes system events
 * on to the bridge. The constructor puts the cookie policy, the URL cache and the settings
 * defaults in place, so they exist before the launch method loads the page and reads the analytics
 * key. After launch the event methods keep no state of their own: they post to the default
 * notification center, under a different name for each kind of event. The window and the page's
 * controller exist only once the launch method has run, unless they are set from outside.
 */
#include "shell/app_delegate.h"

#include <algorithm>

#include "bridge/bridge_plugin.h"
#include "bridge/bundle.h"
#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/settings.h"
#include "platform/url_cache.h"

namespace shell {

// The functions capture nothing, so the returned struct can be copied and kept for any length of
// time.
AnalyticsCalls AnalyticsCalls::platformService() {
    return {
        [](const std::string& key, int policy, const std::string& channel) {
            platform::AnalyticsService::startAnalytics(key, policy, channel);
        },
        [](const std::string& version) { platform::AnalyticsService::setAnalyticsAppVersion(version); },
        [](bool on) { platform::AnalyticsService::setAnalyticsLogging(on); },
    };
}

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kAnalyticsAppKeyDeclared{kAnalyticsAppKeySetting, kAnalyticsAppKeyDefault,
                                                            /*secret=*/true};
}  // namespace

// Key, default and secret flag repeat those of the declaration above; change both together.
void registerShellSettings() {
    platform::settings().registerDefault(kAnalyticsAppKeySetting, kAnalyticsAppKeyDefault, /*secret=*/true);
}

AppDelegate::AppDelegate(bridge::BridgeConfig config, AnalyticsCalls analytics)
    : config_(std::move(config)), analytics_(std::move(analytics)) {
    platform::setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::Always);
    platform::setSharedURLCache(
        std::make_shared<platform::URLCache>(kURLCacheMemoryCapacity, kURLCacheDiskCapacity, kURLCacheDiskPath));
    registerShellSettings();
}

// The window goes first because it holds a plain pointer to the controller. The explicit resets
// keep this order even if the members are declared in another one.
AppDelegate::~AppDelegate() {
    window_.reset();
    viewController_.reset();
}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(Application&, const nlohmann::json&) {
    // 1. The window, over the main screen, resizing its subviews.
    window_ = std::make_unique<Window>(Screen::mainScreen().bounds());
    window_->setAutoresizesSubviews(true);
    // 2. The page's controller as the window's root.
    viewController_ = std::make_unique<MainViewController>(config_);
    // The window gets a plain pointer; viewController_ stays the owner and must outlive the
    // window's use of it.
    window_->setRootViewController(viewController_.get());
    // 3. Key and visible: the controller's view loads, and with it the page.
    window_->makeKeyAndVisible();
    // 4-6. Analytics, only after the page has begun to load.
    analytics_.startAnalytics(platform::settings().getString(kAnalyticsAppKeySetting, kAnalyticsAppKeyDefault),
                              kAnalyticsReportPolicy, kAnalyticsChannel);
    const nlohmann::json version = bridge::MainBundle::objectForInfoDictionaryKey("CFBundleShortVersionString");
    // A missing or non-text version is reported as an empty string, because get<std::string>()
    // throws on any other JSON type.
    analytics_.setAnalyticsAppVersion(version.is_string() ? version.get<std::string>() : std::string());
    analytics_.setAnalyticsLogging(true);
    return true;
}

// Only an absent URL is refused; an empty string counts as a URL and is posted.
bool AppDelegate::applicationOpenURLSourceApplicationAnnotation(Application&, const std::optional<std::string>& url,
                                                                const std::string&, const nlohmann::json&) {
    if (!url) return false;
    platform::NotificationCenter::defaultCenter().post(bridge::BridgeOpenURLNotification, *url);
    return true;
}

void AppDelegate::applicationDidReceiveLocalNotification(Application&, const nlohmann::json& notification) {
    platform::NotificationCenter::defaultCenter().post(bridge::BridgeLocalNotification, notification);
}

void AppDelegate::applicationDidRegisterForRemoteNotificationsWithDeviceToken(Application&,
                                                                              const std::string& description) {
    std::string token = description;
    // remove_if only moves the kept characters forward, and erase then cuts the leftover tail:
    // "<ab12 cd34>" becomes "ab12cd34".
    token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '<' || c == '>' || c == ' '; }),
                token.end());
    platform::NotificationCenter::defaultCenter().post(bridge::BridgeRemoteNotification, token);
}

// Uses its own notification name, so observers can tell an error text from a token, as both arrive
// as plain strings.
void AppDelegate::applicationDidFailToRegisterForRemoteNotificationsWithError(Application&, const std::string& error) {
    platform::NotificationCenter::defaultCenter().post(bridge::BridgeRemoteNotificationError, error);
}

unsigned AppDelegate::applicationSupportedInterfaceOrientationsForWindow(Application&, Window*) {
    return kOrientationMaskAll;
}

// Acts on whatever cache is shared at that moment and leaves the cache itself installed, so later
// responses can be stored again.
void AppDelegate::applicationDidReceiveMemoryWarning(Application&) {
    platform::sharedURLCache()->removeAllCachedResponses();
}

// Created on the first call and the same object from then on, so callers may keep the reference.
Screen& Screen::mainScreen() {
    static Screen screen;
    return screen;
}

}  // namespace shell
