#include "plugins/out_app_browser.h"

#include "platform/url_opener.h"

ZIZAR_BRIDGE_PLUGIN(OutAppBrowser, {"open", &OutAppBrowser::open}, {"greet", &OutAppBrowser::greet})

void OutAppBrowser::open(const bridge::BridgeCommand& command) {
    // Only a text that forms an absolute URL is opened; the answer is the same either way.
    if (const auto url = command.stringArgument(0)) platform::openURL(*url);
    sendResult(bridge::BridgeResult::ok("打开在线客服: " + command.describeArgument(0)), command.callbackId());
}
