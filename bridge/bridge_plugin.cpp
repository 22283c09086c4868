/*
 * Passes a plugin's answers on to its delegate and keeps the table of plugin classes. The
 * process-wide registry is filled with the built-in classes before its first caller sees it, and
 * one mutex guards the table for adding and lookup.
 */
#include "bridge/bridge_plugin.h"

#include "bridge/builtin_plugins.h"
#include "platform/log.h"

namespace bridge {

void BridgePlugin::sendResult(const BridgeResult& result, const std::string& callbackId) const {
    if (commandDelegate_ == nullptr) {
        platform::logWarn("bridge: " + serviceName_ + " answered before it was attached; answer dropped");
        return;
    }
    commandDelegate_->sendResult(result, callbackId);
}

PluginRegistry& PluginRegistry::instance() {
    // The outer static's initialiser runs once, so the built-in names are taken before a plugin's
    // own registration can claim them.
    static PluginRegistry& registry = [] () -> PluginRegistry& {
        static PluginRegistry r;
        addBuiltinPlugins(r);
        return r;
    }();
    return registry;
}

bool PluginRegistry::add(PluginClass pluginClass) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pluginClass.name.empty() || !pluginClass.create || classes_.count(pluginClass.name) != 0) {
        platform::logError("bridge: plugin class \"" + pluginClass.name + "\" not registered (empty or taken)");
        return false;
    }
    // The name is copied out first because the call below moves from pluginClass, and the order in
    // which its arguments are evaluated is unspecified.
    std::string name = pluginClass.name;
    classes_.emplace(std::move(name), std::make_unique<PluginClass>(std::move(pluginClass)));
    return true;
}

const PluginRegistry::PluginClass* PluginRegistry::find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second.get();
}

std::vector<std::string> PluginRegistry::classNames() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, c] : classes_) names.push_back(name);
    return names;
}

}  // namespace bridge
