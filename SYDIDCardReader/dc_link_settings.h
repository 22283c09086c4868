// Settings of the DC reader driver's decoding-server link.
//   "dc.server.host"   the DC decoding server's host ("127.0.0.1")
//   "dc.server.port"   its port (48000)
//   "dc.envelopeKey"   the client envelope's DES key, 8 characters, secret
//                      (see dc_protocol.h)
#pragma once

#include <cstdint>
#include <string>

namespace dc {

inline constexpr const char* kServerHostSetting = "dc.server.host";
inline constexpr const char* kServerHostDefault = "127.0.0.1";
inline constexpr const char* kServerPortSetting = "dc.server.port";
inline constexpr std::uint16_t kServerPortDefault = 48000;

// The configured host and port (defaults registered on first use; a port
// that is not a number from 1 to 65535 is reported and the default used).
std::string serverHost();
std::uint16_t serverPort();

}  // namespace dc
