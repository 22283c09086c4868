// The bridge configuration file (JSON):
//
//   {
//     "startPage": "www/index.html",
//     "services": { "SsReader": "SsReader", ... },     // service -> plugin class
//     "startupPlugins": [ "VELBluetoothSerial" ],      // services created at start
//     "preferences": { "alipay": "zizarpay", ... }      // BridgeSettings
//   }
//
// Every key is optional. A service that the map does not name resolves to the
// plugin class of the same name, so a new plugin needs no configuration entry.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_settings.h"

namespace bridge {

struct BridgeConfig {
    std::string startPage = "www/index.html";
    std::map<std::string, std::string> services;
    std::vector<std::string> startupPlugins;
    BridgeSettings preferences;

    // The class for a service: the map's entry, else the service name itself.
    std::string classForService(const std::string& service) const;

    // The configuration built into the program.
    static BridgeConfig defaults();
    static const char* defaultsText();
    // Parses a configuration; nothing (and a reason in *error) when the text
    // is not JSON or a key has the wrong type.
    static std::optional<BridgeConfig> parse(const std::string& text, std::string* error = nullptr);
    static std::optional<BridgeConfig> load(const std::filesystem::path& file, std::string* error = nullptr);
};

}  // namespace bridge
