/*
 * Provides the run-time side of Uuid: text and byte output, the hash, and the names of the radio
 * states. fromString hands over to the constexpr parseText that parse also uses, so both accept
 * the same texts; they differ only on malformed input, where fromString returns nullopt and parse
 * throws.
 */
#include "platform/bluetooth/uuid.h"

#include "platform/bluetooth/types.h"

namespace platform::ble {
namespace {

void appendHex(std::string& s, const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
}

}  // namespace

std::optional<Uuid> Uuid::fromString(std::string_view text) { return parseText(text); }

std::string Uuid::toString() const {
  if (width_ == 16) return toLongString();
  std::string s;
  appendHex(s, full_.data() + 4 - width_, width_);
  return s;
}

std::string Uuid::toLongString() const {
  std::string s;
  s.reserve(36);
  appendHex(s, full_.data(), 4);
  s += '-';
  appendHex(s, full_.data() + 4, 2);
  s += '-';
  appendHex(s, full_.data() + 6, 2);
  s += '-';
  appendHex(s, full_.data() + 8, 2);
  s += '-';
  appendHex(s, full_.data() + 10, 6);
  return s;
}

Bytes Uuid::data() const {
  if (width_ == 16) return Bytes(full_.begin(), full_.end());
  // Takes the short form from the end of the first four bytes, so fromBytes on the result restores
  // the same value and width.
  return Bytes(full_.begin() + 4 - width_, full_.begin() + 4);
}

const char* toString(CentralState state) {
  switch (state) {
    case CentralState::Unknown: return "unknown";
    case CentralState::Resetting: return "resetting";
    case CentralState::Unsupported: return "unsupported";
    case CentralState::Unauthorized: return "unauthorized";
    case CentralState::PoweredOff: return "powered off";
    case CentralState::PoweredOn: return "powered on";
  }
  return "?";
}

}  // namespace platform::ble

std::size_t std::hash<platform::ble::Uuid>::operator()(const platform::ble::Uuid& u) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Leaves width_ out, because equal UUIDs may differ in width and must hash alike.
  for (auto b : u.bytes128()) h = (h ^ b) * 1099511628211ull;
  return h;
}
