/*
 * Builds a bridge configuration from JSON text, either the text compiled in or one read from a
 * file. load passes the file's text to parse, which checks each key it knows before copying it and
 * gives up at the first bad one, so a caller gets a complete configuration or none. A key that is
 * left out keeps the struct's initial value and is not filled in from defaultsText.
 */
#include "bridge/bridge_config.h"

#include "platform/paths.h"

namespace bridge {

const char* BridgeConfig::defaultsText() {
    return R"json({
  "startPage": "www/index.html",
  "services": {
    "SrReader": "SrReader",
    "SrReader_v1": "SrReader_v1",
    "RuvU53Reader": "RuvU53Reader",
    "SsReader": "SsReader",
    "HsReader": "HsReader",
    "VELBluetoothSerial": "VELBluetoothSerial",
    "AppUpdate": "AppUpdate",
    "OutAppBrowser": "OutAppBrowser",
    "UMeng": "UMeng",
    "PaymentPlugin": "PaymentPlugin",
    "AMapPlugin": "AMapPlugin"
  },
  "startupPlugins": [],
  "preferences": {
    "alipay": "zizaralipay"
  }
})json";
}

// Parsed on the first call and copied to each caller. The result is dereferenced unchecked, so the
// text in defaultsText must keep passing parse.
BridgeConfig BridgeConfig::defaults() {
    static const BridgeConfig config = *parse(defaultsText());
    return config;
}

std::string BridgeConfig::classForService(const std::string& service) const {
    auto it = services.find(service);
    return it == services.end() ? service : it->second;
}

std::optional<BridgeConfig> BridgeConfig::parse(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<BridgeConfig> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The false turns exceptions off: bad text yields a discarded value, which has to be ruled out
    // before the other checks.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("not valid JSON");
    if (!j.is_object()) return fail("not a JSON object");
    BridgeConfig c;
    // j is const, where operator[] on a missing key is undefined, so each block asks contains
    // first.
    if (j.contains("startPage")) {
        if (!j["startPage"].is_string() || j["startPage"].get<std::string>().empty())
            return fail("\"startPage\" must be a non-empty text");
        c.startPage = j["startPage"].get<std::string>();
    }
    if (j.contains("services")) {
        if (!j["services"].is_object()) return fail("\"services\" must be an object of service -> class");
        for (auto it = j["services"].begin(); it != j["services"].end(); ++it) {
            if (!it.value().is_string()) return fail("service \"" + it.key() + "\" must map to a class name");
            c.services[it.key()] = it.value().get<std::string>();
        }
    }
    if (j.contains("startupPlugins")) {
        if (!j["startupPlugins"].is_array()) return fail("\"startupPlugins\" must be an array of service names");
        for (const auto& s : j["startupPlugins"]) {
            if (!s.is_string()) return fail("\"startupPlugins\" must hold texts");
            c.startupPlugins.push_back(s.get<std::string>());
        }
    }
    if (j.contains("preferences")) {
        // BridgeSettings takes a non-object as empty without complaint, so the wrong type has to
        // be reported here.
        if (!j["preferences"].is_object()) return fail("\"preferences\" must be an object");
        c.preferences = BridgeSettings(j["preferences"]);
    }
    return c;
}

std::optional<BridgeConfig> BridgeConfig::load(const std::filesystem::path& file, std::string* error) {
    std::string text;
    if (!platform::readFile(file, text)) {
        if (error) *error = "cannot read " + file.string();
        return std::nullopt;
    }
    // The reason is caught locally so that the file's path can be put in front of it.
    std::string why;
    auto c = parse(text, &why);
    if (!c && error) *error = file.string() + ": " + why;
    return c;
}

}  // namespace bridge
