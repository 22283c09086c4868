// HsReader: a placeholder reader plugin that only greets.
#pragma once

#include "bridge/bridge_plugin.h"

class HsReader : public bridge::BridgePlugin {
 public:
    void goRead(const bridge::BridgeCommand& command);
    void greet(const bridge::BridgeCommand&) {}
};
