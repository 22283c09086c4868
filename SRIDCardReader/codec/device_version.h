// The device's system version, as the log lines show it after "iOS".
#pragma once

#include <string>

namespace sr {

// The running system's release (uname), "unknown" when it cannot be found.
std::string deviceSystemVersion();

}  // namespace sr
