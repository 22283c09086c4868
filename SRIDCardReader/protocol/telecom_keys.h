// The telecom readers' keys: secret settings shared with the SAM server.
//
//   "sr.telecom.sessionKey"    48 hex digits, the session key before the first
//                              derivation of a process
//   "sr.telecom.stepKey"       32 hex digits, SM4 key of the step answers
//   "sr.telecom.readerKeyMask" 32 hex digits, XORed into the reader key the
//                              SAM server sends
#pragma once

#include <array>
#include <cstdint>

namespace sr {

using SessionKey = std::array<std::uint8_t, 24>;
using Key16 = std::array<std::uint8_t, 16>;

inline constexpr const char* kSessionKeySetting = "sr.telecom.sessionKey";
inline constexpr const char* kSessionKeyDefault = "9E2D7A41C6B05F83D4E1A7296C3B8F50E1D2C3B4A5968778";
inline constexpr const char* kStepKeySetting = "sr.telecom.stepKey";
inline constexpr const char* kStepKeyDefault = "5ce81b2d93f04a6e7b2c58d1e6093fa4";
inline constexpr const char* kReaderKeyMaskSetting = "sr.telecom.readerKeyMask";
inline constexpr const char* kReaderKeyMaskDefault = "3c71e2a95d0b84f61e97c3a264d85b0f";

// The configured values. A value of the wrong length or not hexadecimal is
// reported as an error and the default is used instead.
SessionKey initialSessionKey();
Key16 stepKey();
Key16 readerKeyMask();

}  // namespace sr
