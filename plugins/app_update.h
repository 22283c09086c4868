// AppUpdate: tells the page whether a newer version is published on the
// update server, opens the download page, and reports the local version.
// All three actions run on the main thread; checkAppUpdate blocks it for its
// request (at most the HTTP time-out, "http.timeoutSeconds").
//
// Settings (platform::settings()):
//   "appUpdate.server"         "http://update.zizar.example" (zizar points it at
//                              the simulated update server on its defaults)
//   "appUpdate.downloadPath"   "/DownloadFiles/download.html"
//   "appUpdate.shortLinkHost"  "http://s.zizar.example" (the short link is it + "/zqappi")
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_plugin.h"

class AppUpdate : public bridge::BridgePlugin {
 public:
    static constexpr const char* kServerSetting = "appUpdate.server";
    static constexpr const char* kServerDefault = "http://update.zizar.example";
    static constexpr const char* kDownloadPathSetting = "appUpdate.downloadPath";
    static constexpr const char* kDownloadPathDefault = "/DownloadFiles/download.html";
    static constexpr const char* kShortLinkHostSetting = "appUpdate.shortLinkHost";
    static constexpr const char* kShortLinkHostDefault = "http://s.zizar.example";
    static constexpr const char* kShortLinkPath = "/zqappi";
    static constexpr const char* kManifestPath = "/DownloadFiles/zizar-version-ios.json";

    void checkAppUpdate(const bridge::BridgeCommand& command);
    void goUpdate(const bridge::BridgeCommand& command);
    void getThisVersion(const bridge::BridgeCommand& command);

    // The version value of a dotted version: a x 1,000,000 + b x 10,000 + c x 100
    // in wrapping 32-bit arithmetic; each part read by its leading integer
    // (blanks and a sign allowed, saturating at the 32-bit limits), missing or
    // non-numeric parts 0, parts after the third ignored. nullptr: absent (0).
    static int32_t versionValue(const std::string* version);
    static int32_t versionValue(std::string_view version);

    // The update answer for a fetched body (nothing: the fetch failed) and the
    // local version (a JSON text, or anything else for an absent one).
    static std::optional<std::string> updateAnswer(const std::optional<std::string>& body,
                                                   const nlohmann::json& localVersion, const std::string& shortLink);

    static void registerSettings();
};

// "YYYYMMddhhmmssSSS": week-based year (weeks from Sunday, the week holding
// 1 January is the year's first), month, day, 12-hour clock hour, minutes,
// seconds, milliseconds.
std::string formatUpdateStamp(const std::tm& local, int milliseconds);
// The week-based year of a date (as above).
int weekBasedYear(const std::tm& local);
