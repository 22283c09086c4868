// Feeds arbitrary text to the page host as page-script lines: a malformed
// line must end in an error message, never a crash. Calls reach a plugin that
// answers with what it was given, so argument handling is exercised too.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "bridge/page_host.h"
#include "bridge/web_shell_controller.h"
#include "platform/log.h"

namespace {

class Echo : public bridge::BridgePlugin {
 public:
    void echo(const bridge::BridgeCommand& c) {
        nlohmann::json described = nlohmann::json::array();
        for (std::size_t i = 0; i <= c.argumentCount(); ++i) described.push_back(c.describeArgument(i));
        sendResult(bridge::BridgeResult::ok(described).setKeepCallback(c.stringArgument(0).has_value()),
                   c.callbackId());
    }
};

struct NoEvents : bridge::SystemEvents {
    bool openURL(const std::optional<std::string>& url) override { return url.has_value(); }
    void memoryWarning() override {}
    void registeredForRemoteNotifications(const std::string&) override {}
    void failedToRegisterForRemoteNotifications(const std::string&) override {}
    void receivedLocalNotification(const nlohmann::json&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        platform::setLogLevel(platform::LogLevel::Off);
        return true;
    }();
    (void)quiet;
    static bridge::PluginRegistry& registry = [] () -> bridge::PluginRegistry& {
        static bridge::PluginRegistry r;
        r.add<Echo>("Echo", {{"echo", &Echo::echo}});
        return r;
    }();
    bridge::WebShellController controller(bridge::BridgeConfig::defaults(), registry);
    NoEvents events;
    std::ostringstream out, err;
    bridge::PageHost host(controller, &events, out, err);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        host.handleLine(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
