/*
 * Asks uname for the kernel's release string, with a fixed word as fallback.
 */
#include "SRIDCardReader/codec/device_version.h"

#include <sys/utsname.h>

namespace sr {

std::string deviceSystemVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.release;
}

}  // namespace sr
