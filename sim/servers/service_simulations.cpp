/*
 * Registers the settings of the simulated services first, because the decisions after that read
 * those defaults, then starts the update server if the settings allow it and points the client's
 * setting at it.
 */
#include "sim/servers/service_simulations.h"

#include "platform/location.h"
#include "platform/log.h"
#include "platform/payment_service.h"

namespace sim::servers {

std::shared_ptr<ServiceSimulations> startServiceSimulations(platform::Settings& settings) {
    auto sims = std::make_shared<ServiceSimulations>();
    platform::registerPaymentSettings();
    platform::registerLocationSettings();
    registerUpdateServerSettings(settings);
    if (!settings.contains(kAppUpdateServerSetting))
        settings.registerDefault(kAppUpdateServerSetting, kAppUpdateServerDefault);

    const nlohmann::json enabled = settings.get("sim.updateServer.enabled");
    if (!enabled.is_boolean() && settings.hasDefaultType("sim.updateServer.enabled")) platform::logWarn("update server: setting \"sim.updateServer.enabled\" must be true or false");
    const nlohmann::json server = settings.get(kAppUpdateServerSetting);
    // Only a JSON false compares equal to false, so a value of another type leaves the server
    // enabled after the warning.
    if (enabled == false || server != kAppUpdateServerDefault) return sims;

    auto update = std::make_unique<UpdateServer>(updateServerConfigFromSettings(settings));
    std::string error;
    if (!update->start(&error)) {
        platform::logWarn("update server: " + error);
        return sims;
    }
    // Reached only after a successful start, so a failure leaves the default address in place.
    settings.set(kAppUpdateServerSetting, update->baseURL());
    platform::logInfo("update server: simulated at " + update->baseURL());
    sims->update = std::move(update);
    return sims;
}

}  // namespace sim::servers
