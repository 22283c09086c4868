#include "plugins/umeng.h"

#include "platform/analytics.h"
#include "platform/log.h"

ZIZAR_BRIDGE_PLUGIN(UMeng, {"record", &UMeng::record}, {"greet", &UMeng::greet},
                    {"recordWithDuration", &UMeng::recordWithDuration}, {"setDebug", &UMeng::setDebug},
                    {"goResume", &UMeng::goResume}, {"goPause", &UMeng::goPause})

void UMeng::record(const bridge::BridgeCommand& command) {
    if (const auto eventId = command.stringArgument(0)) {
        std::map<std::string, std::string> attributes;
        // Attributes are texts: a key or value given as another kind is
        // recorded as its "%@" form; an absent (or null) one drops the attribute.
        if (!command.isAbsentOrNull(1) && !command.isAbsentOrNull(2))
            attributes[command.describeArgument(1)] = command.describeArgument(2);
        platform::AnalyticsService::recordEvent(*eventId, attributes);
    } else {
        platform::logWarn("UMeng: record without an event id text records nothing");
    }
    sendResult(bridge::BridgeResult::ok("record, " + command.describeArgument(0)), command.callbackId());
}
