#include "SRIDCardReader/sockets/socket_settings.h"

#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kReceiveTimeoutDeclared{sr::kReceiveTimeoutSetting, sr::kReceiveTimeoutDefaultSeconds};
}  // namespace

namespace sr {

platform::Duration socketReceiveTimeout() {
  auto& s = platform::settings();
  if (!s.contains(kReceiveTimeoutSetting))
    s.registerDefault(kReceiveTimeoutSetting, kReceiveTimeoutDefaultSeconds);
  double seconds = s.getDouble(kReceiveTimeoutSetting, kReceiveTimeoutDefaultSeconds);
  // A non-positive value would make every exchange fail at once; keep the default.
  if (!(seconds > 0)) seconds = kReceiveTimeoutDefaultSeconds;
  // Beyond what a nanosecond count can hold the conversion would overflow;
  // such a value means "wait as good as forever", so cap it there.
  if (seconds > kReceiveTimeoutMaxSeconds) seconds = kReceiveTimeoutMaxSeconds;
  return platform::secondsF(seconds);
}

}  // namespace sr
