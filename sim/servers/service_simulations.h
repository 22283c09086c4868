// The simulated services zizar runs against on its embedded defaults: the
// update server on loopback, and the payment and location SDK stand-ins with
// their scripted defaults.
#pragma once

#include <memory>

#include "platform/settings.h"
#include "sim/servers/update_server.h"

namespace sim::servers {

// The update plugin's server setting and its default (a host that is not
// meant to resolve): while the settings keep the default, the simulated
// server takes its place.
inline constexpr const char* kAppUpdateServerSetting = "appUpdate.server";
inline constexpr const char* kAppUpdateServerDefault = "http://update.zizar.example";

struct ServiceSimulations {
    std::unique_ptr<UpdateServer> update;  // nullptr when not started
};

// Starts the update server unless "sim.updateServer.enabled" is false or the
// settings name another update server, and points "appUpdate.server" at it
// for this run (in memory; the settings file is not written). Registers the
// payment and location simulations' settings. Keep the result alive for the run.
std::shared_ptr<ServiceSimulations> startServiceSimulations(platform::Settings& settings = platform::settings());

}  // namespace sim::servers
