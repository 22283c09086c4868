/*
 * Supplies the three telecom keys from the settings store. Each accessor names its setting and its
 * built-in default, and secretKeySetting reads, parses and falls back for it. Nothing is cached,
 * so each call reads the setting again.
 */
#include "SRIDCardReader/protocol/telecom_keys.h"

#include <algorithm>
#include <optional>
#include <string>

#include "SRIDCardReader/codec/hex_util.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kSessionKeyDeclared{sr::kSessionKeySetting, sr::kSessionKeyDefault, /*secret=*/true};
const platform::SettingDeclaration kStepKeyDeclared{sr::kStepKeySetting, sr::kStepKeyDefault, /*secret=*/true};
const platform::SettingDeclaration kReaderKeyMaskDeclared{sr::kReaderKeyMaskSetting, sr::kReaderKeyMaskDefault, /*secret=*/true};
}  // namespace

namespace sr {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseKey(const std::string& text) {
  // The length is tested on the text itself, so 48 digits are needed for a 24-byte key; text with
  // a space is refused even at the right length.
  if (text.size() != 2 * N || text.find(' ') != std::string::npos) return std::nullopt;
  auto bytes = HexUtil::hexStringToByte(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

template <std::size_t N>
std::array<std::uint8_t, N> secretKeySetting(const char* name, const char* fallback) {
  auto& s = platform::settings();
  if (!s.contains(name))
    s.registerDefault(name, fallback, /*secret=*/true);
  else
    s.markSecret(name);
  // Fetched as JSON so that a number or other non-string value takes the error path below.
  const nlohmann::json value = s.get(name);
  if (value.is_string()) {
    if (auto key = parseKey<N>(value.get<std::string>())) return *key;
  }
  platform::logError(std::string("setting ") + name + " is not " + std::to_string(2 * N) +
                     " hexadecimal digits; using the default");
  // Dereferenced without a test, so a default must itself be exactly 2 * N hexadecimal digits.
  return *parseKey<N>(fallback);
}

}  // namespace

SessionKey initialSessionKey() { return secretKeySetting<24>(kSessionKeySetting, kSessionKeyDefault); }
Key16 stepKey() { return secretKeySetting<16>(kStepKeySetting, kStepKeyDefault); }
Key16 readerKeyMask() { return secretKeySetting<16>(kReaderKeyMaskSetting, kReaderKeyMaskDefault); }

}  // namespace sr
