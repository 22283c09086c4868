// Ready-made plugins of the bridge itself, available to every page:
//   Device.getDeviceInfo -> OK {"platform","version","model","name","bridgeVersion"}
//   Console.logLevel [level, message] / Console.log [message] -> written to the log, no answer
#pragma once

namespace bridge {

class PluginRegistry;
// Adds the ready-made plugins to registry (PluginRegistry::instance() does
// this for itself on first use).
void addBuiltinPlugins(PluginRegistry& registry);

}  // namespace bridge
