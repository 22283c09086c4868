// UMeng: records usage-analytics events with the analytics service stand-in
// (platform::AnalyticsService) and answers "record, %@" at once.
#pragma once

#include "bridge/bridge_plugin.h"

class UMeng : public bridge::BridgePlugin {
 public:
    // [event id, attribute key, attribute value]; without a key or a value the
    // event is recorded with no attributes; without an event id text nothing is recorded.
    void record(const bridge::BridgeCommand& command);
    void greet(const bridge::BridgeCommand&) {}
    void recordWithDuration(const bridge::BridgeCommand&) {}
    void setDebug(const bridge::BridgeCommand&) {}
    void goResume(const bridge::BridgeCommand&) {}
    void goPause(const bridge::BridgeCommand&) {}
};
