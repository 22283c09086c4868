/*
 * Serves a JSON update manifest and a small download page over HTTP, and spoils the manifest
 * answer on demand according to the configured fault. Settings are turned into an
 * UpdateServerConfig, the constructor hooks two handlers into http_, and start() opens the
 * listener. A manifest request builds its reply from the configuration of that moment, so setFault
 * and setManifest take effect on a running server. Setters and handlers share config_, which mu_
 * guards.
 */
#include "sim/servers/update_server.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace sim::servers {

namespace {

constexpr const char* kPrefix = "sim.updateServer.";

// Names are matched exactly, case included. The warning in updateServerConfigFromSettings repeats
// them by hand, so a new fault needs an entry here, a name there and a case in manifestReply.
const std::pair<const char*, UpdateFault> kFaults[] = {
    {"none", UpdateFault::None},
    {"refuse", UpdateFault::Refuse},
    {"silence", UpdateFault::Silence},
    {"closeMidBody", UpdateFault::CloseMidBody},
    {"errorJson", UpdateFault::ErrorJson},
    {"errorHtml", UpdateFault::ErrorHtml},
    {"notJson", UpdateFault::NotJson},
    {"jsonArray", UpdateFault::JsonArray},
    {"versionNotText", UpdateFault::VersionNotText},
    {"oversize", UpdateFault::Oversize},
    {"drip", UpdateFault::Drip},
};

const char* kDownloadPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>下载</title></head>\n"
    "<body><h1>zizar</h1><p>模拟更新服务器的下载页面。</p></body></html>\n";

}  // namespace

// Writes *fault only on a match; after false the caller's value is untouched, which is how the
// default survives an unknown name.
bool parseUpdateFault(const std::string& name, UpdateFault* fault) {
    for (const auto& [n, f] : kFaults)
        if (name == n) {
            *fault = f;
            return true;
        }
    return false;
}

void registerUpdateServerSettings(platform::Settings& s) {
    // Defaults come from a default-constructed config, so the struct and the settings cannot drift
    // apart; only "enabled" and "fault" are spelled out here.
    const UpdateServerConfig d;
    auto reg = [&](const char* key, nlohmann::json value) { s.registerDefault(std::string(kPrefix) + key, std::move(value)); };
    auto number = [&](const char* key, nlohmann::json value, platform::SettingRange range) {
        s.registerDefault(std::string(kPrefix) + key, std::move(value), range);
    };
    reg("enabled", true);
    number("port", d.port, platform::kPortRange);
    reg("version", d.version);
    reg("description", d.description);
    reg("url", d.url);
    reg("fault", "none");
    number("errorStatus", d.errorStatus, {100, 599, true});
    number("oversizeBytes", d.oversizeBytes, {0, 1073741824, true});
    number("dripSeconds", d.dripSeconds, {0, 3600});
}

UpdateServerConfig updateServerConfigFromSettings(platform::Settings& s) {
    // Must come before the reads below, which rely on the defaults and ranges registered here.
    registerUpdateServerSettings(s);
    UpdateServerConfig c;
    // A value of another type, or a number out of its range: warned about
    // once, the default applies.
    auto get = [&](const char* key) { return s.checked(std::string(kPrefix) + key); };
    c.version = get("version").get<std::string>();
    c.description = get("description").get<std::string>();
    c.url = get("url").get<std::string>();
    // get<uint16_t>() narrows without checking, so the registered port range has to hold before
    // this conversion.
    c.port = get("port").get<uint16_t>();
    if (!parseUpdateFault(get("fault").get<std::string>(), &c.fault))
        s.warnOnce(std::string("update server: setting \"") + kPrefix +
                   "fault\" must be one of none, refuse, silence, closeMidBody, errorJson, errorHtml, notJson, "
                   "jsonArray, versionNotText, oversize, drip; using the default");
    c.errorStatus = get("errorStatus").get<int>();
    c.oversizeBytes = get("oversizeBytes").get<std::size_t>();
    c.dripSeconds = get("dripSeconds").get<double>();
    return c;
}

// http_ takes its port from config_, not from the moved-from parameter, so config_ must be
// declared before http_. The manifest handler captures this, which ties it to the object's
// lifetime.
UpdateServer::UpdateServer(UpdateServerConfig config)
    : config_(std::move(config)), http_(HttpServer::Options{config_.port, 256, 1 << 20}) {
    http_.handle(kUpdateManifestPath, [this](const HttpRequestRecord& r) {
        // The client asks with a plain GET and a "time=" stamp of 17 digits that keeps caches from answering.
        if (r.method != "GET") http_.addViolation(r.requestLine() + ": the manifest is fetched with GET");
        // Everything after "time=" must be the stamp: "time=12345678901234567" passes, while
        // adding "&x=1" leaves 21 characters and is recorded. A query without the prefix gives an
        // empty string and fails the length test. A violation is only noted; the manifest is still
        // answered.
        const std::string digits = r.query.rfind("time=", 0) == 0 ? r.query.substr(5) : std::string();
        if (digits.size() != 17 || digits.find_first_not_of("0123456789") != std::string::npos)
            http_.addViolation(r.requestLine() + ": no \"time=\" stamp of 17 digits");
        return manifestReply();
    });
    http_.handle(kUpdateDownloadPath, [](const HttpRequestRecord&) {
        return HttpReply::text(200, kDownloadPage, "text/html; charset=utf-8");
    });
}

// Stops serving before the members are destroyed, since the manifest handler uses config_ and mu_.
UpdateServer::~UpdateServer() { http_.stop(); }

// With Refuse, true means that the bind succeeded, although nothing listens afterwards.
bool UpdateServer::start(std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (config_.fault == UpdateFault::Refuse) {
            // Bind once so the port is known, then refuse from it.
            if (!http_.start(error)) return false;
            http_.stop();
            return true;
        }
    }
    return http_.start(error);
}

void UpdateServer::stop() { http_.stop(); }

std::string UpdateServer::baseURL() const { return http_.baseURL(); }

// Refuse works through the listener, not through a reply. Any other fault starts a server that is
// not running, even one start() was never called on.
void UpdateServer::setFault(UpdateFault fault) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        config_.fault = fault;
    }
    if (fault == UpdateFault::Refuse)
        http_.stop();
    else if (!http_.isRunning())
        http_.start();
}

// One lock spans the three fields, so manifestText never mixes old and new values.
void UpdateServer::setManifest(const std::string& version, const std::string& description, const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    config_.version = version;
    config_.description = description;
    config_.url = url;
}

std::string UpdateServer::manifestText() const {
    std::lock_guard<std::mutex> lock(mu_);
    // ordered_json keeps insertion order; plain json would put "description" first.
    nlohmann::ordered_json m;
    m["version"] = config_.version;
    m["description"] = config_.description;
    // An empty url points the client to this server's own download page.
    m["url"] = config_.url.empty() ? http_.baseURL() + kUpdateDownloadPath : config_.url;
    return m.dump();
}

HttpReply UpdateServer::manifestReply() const {
    UpdateServerConfig c;
    {
        // The lock ends with this block because manifestText takes mu_ itself, and std::mutex is
        // not recursive.
        std::lock_guard<std::mutex> lock(mu_);
        c = config_;
    }
    const std::string manifest = manifestText();
    const char* json = "application/json; charset=utf-8";
    // Starts from the correct answer; the cases below change only what their fault needs.
    HttpReply r = HttpReply::text(200, manifest, json);
    switch (c.fault) {
        case UpdateFault::None:
        case UpdateFault::Refuse:
            break;
        case UpdateFault::Silence:
            r.mode = HttpReply::Mode::Silence;
            break;
        case UpdateFault::CloseMidBody:
            r.mode = HttpReply::Mode::CloseMidBody;
            break;
        case UpdateFault::ErrorJson:
            // The body stays a valid manifest, so only the status reveals the error.
            r.status = c.errorStatus;
            break;
        case UpdateFault::ErrorHtml:
            r = HttpReply::text(c.errorStatus, "<html><body><h1>Internal Server Error</h1></body></html>\n",
                                "text/html; charset=utf-8");
            break;
        case UpdateFault::NotJson:
            r = HttpReply::text(200, "version=" + c.version + "\n", "text/plain; charset=utf-8");
            break;
        case UpdateFault::JsonArray:
            // Still valid JSON, but the top level is an array holding the manifest object.
            r.body = "[" + manifest + "]";
            break;
        case UpdateFault::VersionNotText: {
            nlohmann::json m = nlohmann::json::parse(manifest);
            // Turns the text into a number; description and url keep their values.
            m["version"] = 99;
            r.body = m.dump();
            break;
        }
        case UpdateFault::Oversize:
            r.mode = HttpReply::Mode::Generated;
            r.generatedBytes = c.oversizeBytes;
            break;
        case UpdateFault::Drip:
            r.mode = HttpReply::Mode::Drip;
            r.dripInterval = platform::secondsF(c.dripSeconds);
            break;
    }
    return r;
}

}  // namespace sim::servers
