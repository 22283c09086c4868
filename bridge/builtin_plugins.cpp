/*
 * Provides two plugins without state of their own: one answers with system facts from uname, the
 * other writes page messages to the log. addBuiltinPlugins works on the registry it is given,
 * because PluginRegistry::instance() is still initialising when it makes this call.
 */
#include "bridge/builtin_plugins.h"

#include <sys/utsname.h>

#include "bridge/bridge_plugin.h"
#include "platform/log.h"

namespace bridge {
namespace {

class Device : public BridgePlugin {
 public:
    void getDeviceInfo(const BridgeCommand& command) {
        struct utsname u {};
        const bool haveUname = uname(&u) == 0;
        // Pairs that each start with a text make this list a JSON object. The uname texts are
        // copied into it, so u may go out of scope.
        nlohmann::json info = {
            {"platform", haveUname ? u.sysname : "Linux"},
            {"version", haveUname ? u.release : ""},
            {"model", haveUname ? u.machine : ""},
            {"name", "zizar"},
            {"bridgeVersion", "1.0"},
        };
        sendResult(BridgeResult::ok(std::move(info)), command.callbackId());
    }
};

class Console : public BridgePlugin {
 public:
    void logLevel(const BridgeCommand& command) {
        // A missing or non-text level counts as LOG. The comparison is case-sensitive, so "error"
        // is logged as info.
        const std::string level = command.stringArgument(0).value_or("LOG");
        const std::string message = "page: " + command.describeArgument(1);
        if (level == "ERROR")
            platform::logError(message);
        else if (level == "WARN")
            platform::logWarn(message);
        else
            platform::logInfo(message);
    }
    void log(const BridgeCommand& command) { platform::logInfo("page: " + command.describeArgument(0)); }
};

}  // namespace

void addBuiltinPlugins(PluginRegistry& registry) {
    registry.add<Device>("Device", {{"getDeviceInfo", &Device::getDeviceInfo}});
    registry.add<Console>("Console", {{"logLevel", &Console::logLevel}, {"log", &Console::log}});
}

}  // namespace bridge
