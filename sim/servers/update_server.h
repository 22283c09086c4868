// The simulated update server: publishes the update manifest at
// "/DownloadFiles/zizar-version-ios.json" and the download page at
// "/DownloadFiles/download.html" on a loopback HttpServer, and misbehaves on
// demand.
//
// Settings (platform::settings(), read by updateServerConfigFromSettings):
//   "sim.updateServer.enabled"       true: zizar starts it on its embedded defaults
//   "sim.updateServer.port"          0 (any free port)
//   "sim.updateServer.version"       "1.1.0" (newer than the bundle's 1.0.0)
//   "sim.updateServer.description"   "修复已知问题，提升读卡速度"
//   "sim.updateServer.url"           "" (the server's own download page)
//   "sim.updateServer.fault"         "none" | "refuse" | "silence" | "closeMidBody" |
//                                    "errorJson" (error status, the manifest as body) |
//                                    "errorHtml" | "notJson" | "jsonArray" |
//                                    "versionNotText" | "oversize" | "drip"
//   "sim.updateServer.errorStatus"   500
//   "sim.updateServer.oversizeBytes" 16777216 (past the client's 8 MiB bound)
//   "sim.updateServer.dripSeconds"   1 (between two bytes of a dripped manifest)
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "sim/servers/http_server.h"

namespace sim::servers {

inline constexpr const char* kUpdateManifestPath = "/DownloadFiles/zizar-version-ios.json";
inline constexpr const char* kUpdateDownloadPath = "/DownloadFiles/download.html";

enum class UpdateFault {
    None,
    Refuse,
    Silence,
    CloseMidBody,
    ErrorJson,
    ErrorHtml,
    NotJson,
    JsonArray,
    VersionNotText,
    Oversize,
    Drip,
};
// "none", "refuse", ... as in the settings; false for an unknown name.
bool parseUpdateFault(const std::string& name, UpdateFault* fault);

struct UpdateServerConfig {
    uint16_t port = 0;
    std::string version = "1.1.0";
    std::string description = "修复已知问题，提升读卡速度";
    std::string url;  // "": the server's own download page
    UpdateFault fault = UpdateFault::None;
    int errorStatus = 500;
    std::size_t oversizeBytes = 16u * 1024 * 1024;
    double dripSeconds = 1;
};

void registerUpdateServerSettings(platform::Settings& settings = platform::settings());
// Wrong-typed or unknown values are logged and replaced by the defaults.
UpdateServerConfig updateServerConfigFromSettings(platform::Settings& settings = platform::settings());

class UpdateServer {
 public:
    explicit UpdateServer(UpdateServerConfig config = {});
    ~UpdateServer();

    bool start(std::string* error = nullptr);
    void stop();
    std::string baseURL() const;

    // Takes effect at the next request ("refuse" stops listening at once;
    // another fault listens again on the same port).
    void setFault(UpdateFault fault);
    void setManifest(const std::string& version, const std::string& description, const std::string& url);

    // The manifest as published now (JSON text).
    std::string manifestText() const;
    std::vector<std::string> requestLines() const { return http_.requestLines(); }
    HttpServer& http() { return http_; }

 private:
    HttpReply manifestReply() const;

    mutable std::mutex mu_;
    UpdateServerConfig config_;
    HttpServer http_;
};

}  // namespace sim::servers
