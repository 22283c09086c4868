// The SR login settings: manager-server hosts and port, the login (account,
// password, login key), the login of the facade's plain `instance`, and the
// built-in fall-back SAM servers. All live under "sr.login."; passwords and
// keys are secret. A value of the wrong type, or an unknown key under the
// prefix, is reported with a warning and the default is used.
//
// An empty host means "none": an empty manager host counts as no manager
// server; an empty fall-back host fails to connect like any unreachable host.
#pragma once

#include <cstdint>
#include <string>

namespace sr {

inline constexpr const char* kLoginSettingsPrefix = "sr.login.";

namespace login {
inline constexpr const char* kManagerHost = "sr.login.managerHost";          // SrReader
inline constexpr const char* kManagerHostV1 = "sr.login.managerHostV1";      // SrReader_v1
inline constexpr const char* kManagerPort = "sr.login.managerPort";          // 6100
inline constexpr const char* kAccount = "sr.login.account";                  // "zudizarerur"
inline constexpr const char* kPassword = "sr.login.password";                // secret
inline constexpr const char* kKey = "sr.login.key";                          // secret
inline constexpr const char* kInstanceAccount = "sr.login.instanceAccount";  // "vornel_china"
inline constexpr const char* kInstancePassword = "sr.login.instancePassword";  // secret
inline constexpr const char* kInstanceKey = "sr.login.instanceKey";          // secret
inline constexpr const char* kFallbackAHost = "sr.login.fallbackAHost";
inline constexpr const char* kFallbackAPort = "sr.login.fallbackAPort";      // 6000
inline constexpr const char* kFallbackBHost = "sr.login.fallbackBHost";
inline constexpr const char* kFallbackBPort = "sr.login.fallbackBPort";      // 6000
inline constexpr const char* kDriverFallbackHost = "sr.login.driverFallbackHost";
inline constexpr const char* kDriverFallbackPort = "sr.login.driverFallbackPort";  // 6000
inline constexpr const char* kAppId = "sr.login.appId";                      // APP_ID sent
}  // namespace login

struct SrLogin {
  std::string managerHost;
  std::int32_t managerPort = 6100;
  std::string account;
  std::string password;
  std::string key;  // 32 hexadecimal digits
};

struct SrLoginSettings {
  SrLogin srReader;    // SrReader's factory arguments
  SrLogin srReaderV1;  // SrReader_v1's: its own manager host
  SrLogin instance;    // `instance`: no manager host, port 0
  std::string fallbackAHost, fallbackBHost, driverFallbackHost;
  std::int32_t fallbackAPort = 6000, fallbackBPort = 6000, driverFallbackPort = 6000;
  std::string appId;
};

// Registers the defaults (once per settings reset) and reads the values.
SrLoginSettings srLoginSettings();

}  // namespace sr
