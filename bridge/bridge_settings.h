// BridgeSettings: the preferences of the bridge configuration file, held
// under lower-case keys.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bridge {

class BridgeSettings {
 public:
    BridgeSettings() = default;
    // Takes a JSON object; every key is stored lower-cased.
    explicit BridgeSettings(const nlohmann::json& preferences);

    // Lookups lower-case the key too, so "Alipay" and "alipay" are one key.
    bool contains(const std::string& key) const;
    // The value, or nothing when the key is not set.
    std::optional<nlohmann::json> value(const std::string& key) const;
    // A text value (numbers and booleans written as text); fallback otherwise.
    std::string getString(const std::string& key, const std::string& fallback = "") const;
    const nlohmann::json& all() const { return prefs_; }

 private:
    nlohmann::json prefs_ = nlohmann::json::object();
};

std::string toLower(std::string text);

}  // namespace bridge
