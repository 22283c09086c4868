// The persistent per-device identifier: 40 hexadecimal digits (lower case),
// made once from random bytes and kept in the data directory
// ("device-identifier"). A missing or damaged file is replaced by a new one.
#pragma once

#include <string>

namespace platform {

// Empty only when no random bytes could be had.
std::string deviceIdentifier();

// Tests: forget the identifier read so far (the file is read again).
void resetDeviceIdentifierForTesting();

}  // namespace platform
