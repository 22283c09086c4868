/*
 * Builds UUIDs from bytes or text and writes them back in short or full form. Each successful
 * conversion ends in fromBytes, which stores the 128-bit expansion in full_ and the original size
 * in width_. Comparison and hashing use full_ alone, while toString and data use width_ to give
 * back the form that came in.
 */
#include "platform/bluetooth/uuid.h"

#include <cstdio>
#include <cstdlib>

namespace platform::ble {
namespace {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB.
constexpr std::array<std::uint8_t, 16> kBase = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length must match exactly, so a dash or an odd digit count fails. On failure out may be
// partly written, and fromString then discards its buffer.
bool readHex(std::string_view text, std::uint8_t* out, std::size_t count) {
  if (text.size() != count * 2) return false;
  for (std::size_t i = 0; i < count; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

void appendHex(std::string& s, const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
}

}  // namespace

Uuid::Uuid() = default;

std::optional<Uuid> Uuid::fromBytes(const std::uint8_t* data, std::size_t size) {
  Uuid u;
  if (size == 16) {
    for (std::size_t i = 0; i < 16; ++i) u.full_[i] = data[i];
    u.width_ = 16;
    return u;
  }
  if (size != 2 && size != 4) return std::nullopt;
  // The base supplies the bytes a short UUID leaves out. For 180A, size is 2, so 0x18 goes to
  // index 2 and 0x0A to index 3; a 4-byte form starts at index 0.
  u.full_ = kBase;
  // A short UUID fills the first four bytes of the base, right-aligned.
  for (std::size_t i = 0; i < size; ++i) u.full_[4 - size + i] = data[i];
  // The width affects output only: 0000180A keeps width 4 and prints eight digits, yet equals 180A
  // because their expansions match.
  u.width_ = static_cast<std::uint8_t>(size);
  // A 32-bit form whose top half is zero is the 16-bit UUID.
  return u;
}

Uuid Uuid::from16(std::uint16_t value) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  // Dereferencing needs no check, as fromBytes accepts size 2 whatever the bytes are.
  return *fromBytes(b, 2);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
  std::uint8_t b[16];
  if (text.size() == 4 && readHex(text, b, 2)) return fromBytes(b, 2);
  if (text.size() == 8 && readHex(text, b, 4)) return fromBytes(b, 4);
  if (text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string compact;
  compact.reserve(32);
  for (char c : text)
    if (c != '-') compact += c;
  // Removing the four required dashes from 36 characters leaves 32; a further dash anywhere makes
  // the text shorter and is rejected here.
  if (compact.size() != 32 || !readHex(compact, b, 16)) return std::nullopt;
  return fromBytes(b, 16);
}

// A malformed text ends the process, so text that may be wrong belongs in fromString, which
// returns nullopt instead.
Uuid Uuid::parse(std::string_view text) {
  auto u = fromString(text);
  if (!u) {
    std::fprintf(stderr, "malformed UUID constant: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *u;
}

std::string Uuid::toString() const {
  if (width_ == 16) return toLongString();
  std::string s;
  // The short form ends at byte 4 of the expansion: width 2 prints bytes 2 and 3, width 4 prints
  // bytes 0 to 3.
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
  return Bytes(full_.begin() + 4 - width_, full_.begin() + 4);
}

namespace uart {
const Uuid kService = Uuid::parse("49535343-FE7D-4AE5-8FA9-9FAFD205E455");
const Uuid kNotifyCharacteristic = Uuid::parse("49535343-1E4D-4BD9-BA61-23C647249616");
const Uuid kWriteCharacteristic = Uuid::parse("49535343-8841-43F4-A8D4-ECBE34729BB3");
const Uuid kConnectionParameterCharacteristic = Uuid::parse("49535343-6DAA-4D02-ABF6-19569ACA69FE");
const Uuid kAirPatchCharacteristic = Uuid::parse("49535343-ACA3-481C-91EC-D85E28A60318");
}  // namespace uart

namespace devinfo {
// Made from 16-bit values, these print as four digits and give two bytes from data(), but still
// match a peer's full 128-bit form.
const Uuid kService = Uuid::from16(0x180A);
const Uuid kManufacturerName = Uuid::from16(0x2A29);
const Uuid kModelNumber = Uuid::from16(0x2A24);
const Uuid kSerialNumber = Uuid::from16(0x2A25);
const Uuid kHardwareRevision = Uuid::from16(0x2A27);
const Uuid kFirmwareRevision = Uuid::from16(0x2A26);
const Uuid kSoftwareRevision = Uuid::from16(0x2A28);
const Uuid kSystemId = Uuid::from16(0x2A23);
const Uuid kCertificationData = Uuid::from16(0x2A2A);
}  // namespace devinfo

const char* toString(CentralState state) {
  switch (state) {
    case CentralState::Unknown: return "unknown";
    case CentralState::Resetting: return "resetting";
    case CentralState::Unsupported: return "unsupported";
    case CentralState::Unauthorized: return "unauthorized";
    case CentralState::PoweredOff: return "powered off";
    case CentralState::PoweredOn: return "powered on";
  }
  // Reached only by a number cast to CentralState that has no enumerator.
  return "?";
}

}  // namespace platform::ble

std::size_t std::hash<platform::ble::Uuid>::operator()(const platform::ble::Uuid& u) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Hashes the expansion and not the width, so 180A and its 128-bit form, which compare equal,
  // land in the same hash bucket.
  for (auto b : u.bytes128()) h = (h ^ b) * 1099511628211ull;
  return h;
}
