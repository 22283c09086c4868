/*
 * Compares the version in a manifest on the update server with the bundle's own and tells the page
 * the outcome. checkAppUpdate fetches the manifest with a time stamp in the query and passes the
 * body to updateAnswer, which reduces both versions to numbers with versionValue. The page gets
 * either five fields joined by "|" or just the local version, so the separator marks an update.
 * The actions that read settings call registerSettings first, so the defaults are there before
 * textSetting looks them up.
 */
#include "plugins/app_update.h"

#include <chrono>
#include <climits>

#include "bridge/bundle.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/url_opener.h"

ZIZAR_BRIDGE_PLUGIN(AppUpdate, {"checkAppUpdate", &AppUpdate::checkAppUpdate}, {"goUpdate", &AppUpdate::goUpdate},
                    {"getThisVersion", &AppUpdate::getThisVersion})

namespace {

// A setting of another JSON type is logged and replaced by the fallback, so callers can join the
// result into a URL without checking it.
std::string textSetting(const char* key, const char* fallback) {
    const nlohmann::json v = platform::settings().get(key);
    if (v.is_string()) return v.get<std::string>();
    platform::logWarn(std::string("AppUpdate: setting \"") + key + "\" must be a text; using \"" + fallback + "\"");
    return fallback;
}

nlohmann::json localVersion() { return bridge::MainBundle::objectForInfoDictionaryKey("CFBundleShortVersionString"); }

// The leading integer of a part: blanks, an optional sign, digits;
// saturating at the 32-bit limits. No digits: 0.
int64_t leadingInteger(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        // Capping at 2147483648, one above INT32_MAX, leaves room for INT32_MIN once the sign is
        // applied. The next step then yields 21474836489 at most, far inside 64 bits.
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // keeps the loop bounded
    }
    if (negative) value = -value;
    // A positive 2147483648 comes down to 2147483647 here, while the negative one is kept as
    // INT32_MIN.
    return std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, value));
}

}  // namespace

// Can be called before every action: a key that the settings already contain is left as it is.
void AppUpdate::registerSettings() {
    platform::Settings& s = platform::settings();
    if (!s.contains(kServerSetting)) s.registerDefault(kServerSetting, kServerDefault);
    if (!s.contains(kDownloadPathSetting)) s.registerDefault(kDownloadPathSetting, kDownloadPathDefault);
    if (!s.contains(kShortLinkHostSetting)) s.registerDefault(kShortLinkHostSetting, kShortLinkHostDefault);
}

int32_t AppUpdate::versionValue(const std::string* version) { return version ? versionValue(*version) : 0; }

// "2.10.3" gives 2000000 + 100000 + 300 = 2100300. The order of versions holds while the second
// and third parts stay below 100: "1.0.100" and "1.1.0" both give 1010000.
int32_t AppUpdate::versionValue(std::string_view version) {
    int64_t parts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const auto dot = version.find('.');
        // Without a dot, substr takes all that is left; the loop then ends and the later parts
        // stay 0, so "5" gives 5000000.
        parts[k] = leadingInteger(version.substr(0, dot));
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    // Each product fits in 64 bits; the sum wraps as 32-bit arithmetic does.
    const int64_t sum = parts[0] * 1000000 + parts[1] * 10000 + parts[2] * 100;
    // Going through unsigned types drops the high bits in a defined way: 3000000000, from "3000",
    // becomes -1294967296.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

std::optional<std::string> AppUpdate::updateAnswer(const std::optional<std::string>& body,
                                                   const nlohmann::json& local, const std::string& shortLink) {
    const std::string* localText = local.is_string() ? local.get_ptr<const std::string*>() : nullptr;
    nlohmann::json manifest;
    // With exceptions off, a body that is not JSON gives a discarded value. That is no object, so
    // it ends like a failed fetch: no fields and a remote version of 0.
    if (body) manifest = nlohmann::json::parse(*body, nullptr, false);
    const nlohmann::json* version = nullptr;
    const nlohmann::json* description = nullptr;
    const nlohmann::json* url = nullptr;
    if (manifest.is_object()) {
        // The pointers returned here point into manifest and hold as long as it lives and is not
        // changed.
        auto find = [&](const char* key) -> const nlohmann::json* {
            auto it = manifest.find(key);
            return it == manifest.end() ? nullptr : &*it;
        };
        version = find("version");
        // A version that is not a text counts as absent.
        if (version != nullptr && !version->is_string()) version = nullptr;
        description = find("description");
        url = find("url");
    }
    const int32_t remote = versionValue(version ? version->get_ptr<const std::string*>() : nullptr);
    // Strictly greater: an equal or older remote version falls through to the local text.
    if (remote > versionValue(localText)) {
        // The order is fixed: remote version, description, download address, short link, local
        // version. A missing field still keeps its place between the separators.
        return bridge::describeValue(version) + "|" + bridge::describeValue(description) + "|" +
               bridge::describeValue(url) + "|" + shortLink + "|" + bridge::describeValue(localText ? &local : nullptr);
    }
    // With no local version to report, the caller sends an OK result without a message.
    if (localText == nullptr) return std::nullopt;
    return *localText;
}

void AppUpdate::checkAppUpdate(const bridge::BridgeCommand& command) {
    registerSettings();
    using namespace std::chrono;
    // Seconds and milliseconds are both taken from this one reading, so they belong to the same
    // instant.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);

    platform::HttpRequest request;
    request.url = textSetting(kServerSetting, kServerDefault) + kManifestPath + "?time=" + formatUpdateStamp(local, ms);
    const platform::HttpResponse response = platform::sendSynchronousRequest(request);
    // Stays empty when the request fails; updateAnswer then works from the local version alone.
    std::optional<std::string> body;
    if (response.ok()) {
        std::string fields;
        for (const auto& [name, value] : response.headers) fields += " " + name + ": " + value + ";";
        platform::logInfo("AppUpdate: status " + std::to_string(response.status) + ", header fields:" + fields);
        body = response.body;
    } else {
        platform::logWarn(std::string("AppUpdate: update check ") + platform::httpErrorName(response.error) + ": " +
                          response.errorText);
    }
    const std::string shortLink = textSetting(kShortLinkHostSetting, kShortLinkHostDefault) + kShortLinkPath;
    const std::optional<std::string> answer = updateAnswer(body, localVersion(), shortLink);
    // The page gets an OK result even after a failed check; the failure shows in the log alone.
    sendResult(answer ? bridge::BridgeResult::ok(*answer) : bridge::BridgeResult::ok(), command.callbackId());
}

void AppUpdate::goUpdate(const bridge::BridgeCommand& command) {
    registerSettings();
    const std::string page = textSetting(kServerSetting, kServerDefault) +
                             textSetting(kDownloadPathSetting, kDownloadPathDefault);
    if (!platform::openURL(page)) platform::logWarn("AppUpdate: the download page is no URL: " + page);
    // Sent whether or not the page could be opened.
    sendResult(bridge::BridgeResult::ok("goUpdate"), command.callbackId());
}

void AppUpdate::getThisVersion(const bridge::BridgeCommand& command) {
    const nlohmann::json local = localVersion();
    // A missing or non-text version gives an OK result without a message.
    sendResult(local.is_string() ? bridge::BridgeResult::ok(local) : bridge::BridgeResult::ok(), command.callbackId());
}

// Sunday 29 December 2024 has 6 days to Saturday; day 35 of December is 4 January 2025, so the
// result is 2025. The day before is itself a Saturday and stays in 2024.
int weekBasedYear(const std::tm& t) {
    const int year = t.tm_year + 1900;
    // The week (Sunday to Saturday) holding this day ends in the next year
    // when 1 January of the next year lies within it.
    const int daysToSaturday = 6 - t.tm_wday;
    std::tm end = t;
    end.tm_mday += daysToSaturday;
    // mktime carries the extra days into the next month or year. With -1 it works out daylight
    // saving itself, and noon keeps a one-hour shift from changing the date.
    end.tm_isdst = -1;
    end.tm_hour = 12;
    std::mktime(&end);
    return end.tm_year + 1900 > year ? year + 1 : year;
}

// 5 March 2024, 13:07:09 and 42 ms gives "20240305010709042". Hours 0 and 12 are both written as
// 12, and 29 December 2024 starts with "20251229".
std::string formatUpdateStamp(const std::tm& t, int milliseconds) {
    int hour12 = t.tm_hour % 12;
    if (hour12 == 0) hour12 = 12;
    return platform::stringPrintf("%04d%02d%02d%02d%02d%02d%03d", weekBasedYear(t), t.tm_mon + 1, t.tm_mday, hour12,
                                  t.tm_min, t.tm_sec, milliseconds);
}
