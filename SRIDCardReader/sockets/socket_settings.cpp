#include "SRIDCardReader/sockets/socket_settings.h"

#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
// A time-out of 0 or less would fail every exchange at once.
const platform::SettingDeclaration kReceiveTimeoutDeclared{
    sr::kReceiveTimeoutSetting, sr::kReceiveTimeoutDefaultSeconds, {0, sr::kReceiveTimeoutMaxSeconds, false, true}};
}  // namespace

namespace sr {

platform::Duration socketReceiveTimeout() {
  auto& s = platform::settings();
  if (!s.contains(kReceiveTimeoutSetting))
    s.registerDefault(kReceiveTimeoutSetting, kReceiveTimeoutDefaultSeconds);
  return platform::secondsF(s.getDouble(kReceiveTimeoutSetting, kReceiveTimeoutDefaultSeconds));
}

}  // namespace sr
