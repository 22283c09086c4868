#include "sim/servers/sr_servers_for_run.h"

#include <memory>

#include "SRIDCardReader/servers/sr_login_settings.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sim/servers/sr_sim_servers.h"

namespace sim::servers {

bool startSrServersForRun() {
  auto& s = platform::settings();
  auto config = simSrServerConfigFromSettings(s);
  // Registers the SR login defaults, which real servers use as well.
  const auto login = sr::srLoginSettings();
  if (!s.getBool("sim.srServers.enabled", true)) return false;
  // Lives for the rest of the process: the application has no stop sequence.
  static auto* servers =
      new SimSrServerSet(config, static_cast<int>(s.getInt("sim.srServers.samCount", 1)));
  const std::string host = servers->manager().host();
  if (login.srReader.managerHost.empty() && login.srReaderV1.managerHost.empty()) {
    s.set(sr::login::kManagerHost, host);
    // SrReader_v1 names the same server by another address text.
    s.set(sr::login::kManagerHostV1, "localhost");
    s.set(sr::login::kManagerPort, servers->manager().port());
  }
  const auto& sam = servers->sam(0);
  if (login.fallbackAHost.empty()) {
    s.set(sr::login::kFallbackAHost, sam.host());
    s.set(sr::login::kFallbackAPort, sam.port());
  }
  if (login.fallbackBHost.empty()) {
    s.set(sr::login::kFallbackBHost, sam.host());
    s.set(sr::login::kFallbackBPort, sam.port());
  }
  if (login.driverFallbackHost.empty()) {
    s.set(sr::login::kDriverFallbackHost, sam.host());
    s.set(sr::login::kDriverFallbackPort, sam.port());
  }
  platform::logInfo("simulated SR servers: manager on port " + std::to_string(servers->manager().port()) +
                    ", SAM server on port " + std::to_string(sam.port()));
  return true;
}

}  // namespace sim::servers
