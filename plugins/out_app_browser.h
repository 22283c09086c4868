// OutAppBrowser: opens a link in the system's own handler for it (the
// browser for web links) and answers "打开在线客服: %@" whether or not it opened.
#pragma once

#include "bridge/bridge_plugin.h"

class OutAppBrowser : public bridge::BridgePlugin {
 public:
    void open(const bridge::BridgeCommand& command);
    void greet(const bridge::BridgeCommand&) {}
};
