#include "SYDIDCardReader/dc_link_settings.h"

#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kHostDeclared{dc::kServerHostSetting, dc::kServerHostDefault};
const platform::SettingDeclaration kPortDeclared{dc::kServerPortSetting, dc::kServerPortDefault};
}  // namespace

namespace dc {

namespace {
void registerDefaults() {
  auto& s = platform::settings();
  s.registerDefault(kServerHostSetting, kServerHostDefault);
  s.registerDefault(kServerPortSetting, kServerPortDefault);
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
  const nlohmann::json v = platform::settings().get(kServerPortSetting);
  if (v.is_number_integer() && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 65535)
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
  platform::logWarn(std::string("setting ") + kServerPortSetting + " is not a port number; using 48000");
  return kServerPortDefault;
}

}  // namespace dc
