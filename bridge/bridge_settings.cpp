/*
 * Keeps preferences under lower-case keys; storing and lookup both go through toLower, so they
 * agree.
 */
#include "bridge/bridge_settings.h"

#include <algorithm>

namespace bridge {

std::string toLower(std::string text) {
    // Only A to Z change, so UTF-8 bytes pass through and the locale has no influence.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

BridgeSettings::BridgeSettings(const nlohmann::json& preferences) {
    if (!preferences.is_object()) return;
    // Keys come in byte order, capitals first, so of "Alipay" and "alipay" the second overwrites
    // the first.
    for (auto it = preferences.begin(); it != preferences.end(); ++it) prefs_[toLower(it.key())] = it.value();
}

bool BridgeSettings::contains(const std::string& key) const { return prefs_.contains(toLower(key)); }

std::optional<nlohmann::json> BridgeSettings::value(const std::string& key) const {
    auto it = prefs_.find(toLower(key));
    if (it == prefs_.end()) return std::nullopt;
    return *it;
}

std::string BridgeSettings::getString(const std::string& key, const std::string& fallback) const {
    const auto v = value(key);
    if (!v) return fallback;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    if (v->is_number()) return v->dump();
    // A null, array or object ends here, although contains is true for its key.
    return fallback;
}

}  // namespace bridge
