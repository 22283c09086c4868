/*
 * Reads the decoding server's host and port from the platform settings. Both getters first
 * register the defaults, so a lookup has its fallback whichever getter runs first. A host that is
 * not text, or is empty, is logged and replaced by the default.
 */
#include "SYDIDCardReader/dc_link_settings.h"

#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kHostDeclared{dc::kServerHostSetting, dc::kServerHostDefault};
const platform::SettingDeclaration kPortDeclared{dc::kServerPortSetting, dc::kServerPortDefault, {1, 65535, true}};
}  // namespace

namespace dc {

namespace {
void registerDefaults() {
  auto& s = platform::settings();
  s.registerDefault(kServerHostSetting, kServerHostDefault);
  s.registerDefault(kServerPortSetting, kServerPortDefault, {1, 65535, true});
}
}  // namespace

std::string serverHost() {
  registerDefaults();
  const nlohmann::json v = platform::settings().get(kServerHostSetting);
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  platform::logWarn(std::string("setting ") + kServerHostSetting + " is not a host name; using " + kServerHostDefault);
  return kServerHostDefault;
}

std::uint16_t serverPort() {
  registerDefaults();
  // The range 1 to 65535 given at registration is what lets this cast keep the whole value.
  return static_cast<std::uint16_t>(platform::settings().getInt(kServerPortSetting, kServerPortDefault));
}

}  // namespace dc
