/*
 * Keeps one table of setting keys and their defaults, and fills the SR login settings from it.
 * Each call of srLoginSettings first registers the whole table with the platform settings and then
 * reads every value through the same table. So the default that was registered is also the one
 * handed back when a stored text has the wrong type.
 */
#include "SRIDCardReader/servers/sr_login_settings.h"

#include <limits>

#include "platform/log.h"
#include "platform/settings.h"

namespace sr {

namespace {

struct Entry {
  const char* key;
  nlohmann::json value;
  bool secret;
  bool port = false;  // a whole number from 0 to 65535
};

// Built on the first call and kept for the life of the program, so the references that entry()
// returns stay valid.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> e = {
      {login::kManagerHost, "", false},
      {login::kManagerHostV1, "", false},
      {login::kManagerPort, 6100, false, true},
      {login::kAccount, "zudizarerur", false},
      {login::kPassword, "kod47Pzr-ex", true},
      {login::kKey, "9F17B4E2C80A6D35F1E94B7C02A8D6F3", true},
      {login::kInstanceAccount, "vornel_china", false},
      {login::kInstancePassword, "qe3%_Wpz", true},
      {login::kInstanceKey, "A04B7C91E3D5F26B8C17E0A94D3B52C6", true},
      {login::kFallbackAHost, "", false},
      {login::kFallbackAPort, 6000, false, true},
      {login::kFallbackBHost, "", false},
      {login::kFallbackBPort, 6000, false, true},
      {login::kDriverFallbackHost, "", false},
      {login::kDriverFallbackPort, 6000, false, true},
      {login::kAppId, "com.zizar.app", false},
  };
  return e;
}

void registerAll(platform::Settings& s) {
  for (const auto& e : entries()) {
    // Port entries pass a range where the others pass the secret flag, so an entry that was both
    // would be marked secret only by the markSecret call below.
    if (e.port)
      s.registerDefault(e.key, e.value, platform::kPortRange);
    else
      s.registerDefault(e.key, e.value, e.secret);
    if (e.secret) s.markSecret(e.key);
  }
}

std::string text(platform::Settings& s, const Entry& e) {
  const auto v = s.get(e.key);
  if (v.is_string()) return v.get<std::string>();
  // A value of another type was reported by the start-up check.
  if (s.hasDefaultType(e.key)) platform::logWarn(std::string("setting ") + e.key + " is not a text; using its default");
  return e.value.get<std::string>();
}

std::int32_t port(platform::Settings& s, const Entry& e) {
  return static_cast<std::int32_t>(s.getInt(e.key, e.value.get<std::int64_t>()));
}

// Compares the characters, not the pointers. A key read below but absent from the table ends the
// program, so a new setting needs its table row first.
const Entry& entry(const char* key) {
  for (const auto& e : entries())
    if (std::string_view(e.key) == key) return e;
  std::abort();  // unreachable: every key used is in the table
}

}  // namespace

SrLoginSettings srLoginSettings() {
  auto& s = platform::settings();
  // Unknown keys under the prefix (misspellings, most likely) are warned
  // about by the start-up check, which knows every key registered here.
  registerAll(s);
  auto t = [&](const char* k) { return text(s, entry(k)); };
  auto p = [&](const char* k) { return port(s, entry(k)); };
  SrLoginSettings out;
  out.srReader = {t(login::kManagerHost), p(login::kManagerPort), t(login::kAccount),
                  t(login::kPassword), t(login::kKey)};
  // Copied once srReader is complete and before the host is replaced: the two logins share port,
  // account, password and key, and differ only in the manager host.
  out.srReaderV1 = out.srReader;
  out.srReaderV1.managerHost = t(login::kManagerHostV1);
  out.instance = {"", 0, t(login::kInstanceAccount), t(login::kInstancePassword),
                  t(login::kInstanceKey)};
  out.fallbackAHost = t(login::kFallbackAHost);
  out.fallbackAPort = p(login::kFallbackAPort);
  out.fallbackBHost = t(login::kFallbackBHost);
  out.fallbackBPort = p(login::kFallbackBPort);
  out.driverFallbackHost = t(login::kDriverFallbackHost);
  out.driverFallbackPort = p(login::kDriverFallbackPort);
  out.appId = t(login::kAppId);
  return out;
}

}  // namespace sr
