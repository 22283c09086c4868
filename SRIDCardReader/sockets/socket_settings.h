// Time limits of the SR server sockets that are settings of the system.
#pragma once

#include "platform/clock.h"

namespace sr {

// How long one exchange (write the request, read the whole reply) may take
// before it fails; guards against a server that falls silent mid-frame.
inline constexpr const char* kReceiveTimeoutSetting = "sr.socketReceiveTimeoutSeconds";
inline constexpr int kReceiveTimeoutDefaultSeconds = 30;
// The longest accepted, about 31 years ("as good as forever"); a longer one
// would overflow a nanosecond count.
inline constexpr double kReceiveTimeoutMaxSeconds = 1e9;

platform::Duration socketReceiveTimeout();

}  // namespace sr
