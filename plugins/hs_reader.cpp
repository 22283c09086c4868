/*
 * Answers goRead with a greeting built from its first argument; greet sends nothing.
 */
#include "plugins/hs_reader.h"

ZIZAR_BRIDGE_PLUGIN(HsReader, {"goRead", &HsReader::goRead}, {"greet", &HsReader::greet})

void HsReader::goRead(const bridge::BridgeCommand& command) {
    sendResult(bridge::BridgeResult::ok("Hello, " + command.describeArgument(0)), command.callbackId());
}
