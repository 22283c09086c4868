/*
 * Hands out one identifier, taken from memory, then from the file, then from fresh random bytes.
 * The mutex is held over the whole lookup, so threads racing on the first call get the same value.
 */
#include "platform/device_identifier.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace platform {

namespace {

std::mutex gMu;
std::string gIdentifier;

bool wellFormed(const std::string& s) {
  // 40 is two digits for each of the 20 random bytes. Upper-case digits fail, and the file is then
  // replaced.
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string deviceIdentifier() {
  std::lock_guard lk(gMu);
  if (!gIdentifier.empty()) return gIdentifier;
  const auto file = dataDirectory() / "device-identifier";
  std::string text;
  if (readFile(file, text)) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (wellFormed(text)) {
      gIdentifier = text;
      return gIdentifier;
    }
    logWarn("device identifier: " + file.string() + " is damaged; making a new one");
  }
  std::uint8_t raw[20];
  if (!crypto::randomBytes(raw)) {
    logError("device identifier: no random bytes");
    // gIdentifier stays empty, so the next call tries again.
    return {};
  }
  static const char* digits = "0123456789abcdef";
  std::string made;
  for (std::uint8_t b : raw) {
    made.push_back(digits[b >> 4]);
    made.push_back(digits[b & 15]);
  }
  // A failed write is not fatal: this process keeps the value in memory.
  if (!writeFileAtomically(file, std::string_view(made)))
    logWarn("device identifier: could not keep it in " + file.string());
  gIdentifier = made;
  return gIdentifier;
}

void resetDeviceIdentifierForTesting() {
  std::lock_guard lk(gMu);
  gIdentifier.clear();
}

}  // namespace platform
