/*
 * Reads the envelope key from the settings store, with a built-in default behind it. envelopeKey
 * makes the setting known as a secret before reading it, then hands the text to parseKey, whose
 * empty result selects the default.
 */
#include "SRIDCardReader/servers/envelope_key.h"

#include <algorithm>

#include "SRIDCardReader/codec/hex_util.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kEnvelopeKeyDeclared{sr::kEnvelopeKeySetting, sr::kEnvelopeKeyDefault, /*secret=*/true};
}  // namespace

namespace sr {

namespace {

std::optional<IdcardMsg::Key> parseKey(const std::string& text) {
  // The text must be exactly 32 characters without a space, so padded or grouped digits are
  // refused.
  if (text.size() != 32 || text.find(' ') != std::string::npos) return std::nullopt;
  auto bytes = HexUtil::hexStringToByte(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  IdcardMsg::Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

IdcardMsg::Key envelopeKey() {
  auto& s = platform::settings();
  if (!s.contains(kEnvelopeKeySetting))
    s.registerDefault(kEnvelopeKeySetting, kEnvelopeKeyDefault, /*secret=*/true);
  else
    s.markSecret(kEnvelopeKeySetting);
  if (auto key = parseKey(s.getString(kEnvelopeKeySetting, kEnvelopeKeyDefault))) return *key;
  platform::logError(std::string("setting ") + kEnvelopeKeySetting +
                     " is not 32 hexadecimal digits; using the default envelope key");
  // Dereferenced without a test, so the default constant must stay 32 valid hexadecimal digits.
  return *parseKey(kEnvelopeKeyDefault);
}

}  // namespace sr
