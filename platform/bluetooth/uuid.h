// Bluetooth UUIDs as the central layer uses them: 16-bit ("180A"), 32-bit
// and 128-bit ("49535343-FE7D-4AE5-8FA9-9FAFD205E455") forms. A short UUID
// equals its expansion on the Bluetooth base UUID, so "180A" equals
// "0000180A-0000-1000-8000-00805F9B34FB".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ble {

using Bytes = std::vector<std::uint8_t>;

class Uuid {
 public:
  // The nil UUID 00000000-0000-0000-0000-000000000000 (128-bit form).
  constexpr Uuid() = default;

  // Parses "180A", "0000180A" or the 36-character dashed 128-bit form (either
  // case). Anything else gives nullopt.
  static std::optional<Uuid> fromString(std::string_view text);
  // Like fromString, for constants known to be well formed (usable at
  // compile time; a malformed text fails to compile, or throws at run time).
  static constexpr Uuid parse(std::string_view text);
  // 2, 4 or 16 bytes, most significant first (the CBUUID data form).
  static constexpr std::optional<Uuid> fromBytes(const std::uint8_t* data, std::size_t size);
  static constexpr Uuid from16(std::uint16_t value) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return *fromBytes(b, 2);
  }

  // Text form in upper case: 4 hex digits for a 16-bit UUID, 8 for a 32-bit
  // one, the dashed 36-character form for a 128-bit one.
  std::string toString() const;
  // The 36-character dashed upper-case form, short UUIDs expanded.
  std::string toLongString() const;
  // The bytes in their own width (2, 4 or 16), most significant first.
  Bytes data() const;
  // The 16 bytes of the 128-bit expansion.
  const std::array<std::uint8_t, 16>& bytes128() const { return full_; }
  // 2, 4 or 16.
  std::size_t width() const { return width_; }

  friend bool operator==(const Uuid& a, const Uuid& b) { return a.full_ == b.full_; }
  friend bool operator!=(const Uuid& a, const Uuid& b) { return !(a == b); }
  friend bool operator<(const Uuid& a, const Uuid& b) { return a.full_ < b.full_; }

 private:
  static constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static constexpr bool readHex(std::string_view text, std::uint8_t* out, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '-') continue;
      int hi = hexValue(text[i]);
      if (hi < 0 || i + 1 >= text.size()) return false;
      int lo = hexValue(text[i + 1]);
      if (lo < 0 || n >= count) return false;
      out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
      ++i;
    }
    return n == count;
  }
  static constexpr std::optional<Uuid> parseText(std::string_view text);

  std::array<std::uint8_t, 16> full_{};
  std::uint8_t width_ = 16;
};

constexpr std::optional<Uuid> Uuid::fromBytes(const std::uint8_t* data, std::size_t size) {
  Uuid u;
  if (size == 16) {
    for (std::size_t i = 0; i < 16; ++i) u.full_[i] = data[i];
    u.width_ = 16;
    return u;
  }
  if (size != 2 && size != 4) return std::nullopt;
  // A short UUID takes the place of the first bytes of the Bluetooth base UUID
  // 00000000-0000-1000-8000-00805F9B34FB, right-aligned in its first four bytes.
  u.full_ = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  for (std::size_t i = 0; i < size; ++i) u.full_[4 - size + i] = data[i];
  u.width_ = static_cast<std::uint8_t>(size);
  return u;
}

constexpr std::optional<Uuid> Uuid::parseText(std::string_view text) {
  std::uint8_t b[16] = {};
  if (text.size() == 4) {
    if (!readHex(text, b, 2) || text.find('-') != std::string_view::npos) return std::nullopt;
    return fromBytes(b, 2);
  }
  if (text.size() == 8) {
    if (!readHex(text, b, 4) || text.find('-') != std::string_view::npos) return std::nullopt;
    return fromBytes(b, 4);
  }
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
    if ((text[i] == '-') != dash) return std::nullopt;
  }
  if (!readHex(text, b, 16)) return std::nullopt;
  return fromBytes(b, 16);
}

constexpr Uuid Uuid::parse(std::string_view text) {
  auto u = parseText(text);
  if (!u) throw std::invalid_argument("malformed UUID text");
  return *u;
}

// The transparent-UART service that every reader family speaks, and the
// characteristics the reader drivers use.
namespace uart {
inline constexpr Uuid kService = Uuid::parse("49535343-FE7D-4AE5-8FA9-9FAFD205E455");
// Reader to phone (notify).
inline constexpr Uuid kNotifyCharacteristic = Uuid::parse("49535343-1E4D-4BD9-BA61-23C647249616");
// Phone to reader (write).
inline constexpr Uuid kWriteCharacteristic = Uuid::parse("49535343-8841-43F4-A8D4-ECBE34729BB3");
inline constexpr Uuid kConnectionParameterCharacteristic =
    Uuid::parse("49535343-6DAA-4D02-ABF6-19569ACA69FE");
inline constexpr Uuid kAirPatchCharacteristic = Uuid::parse("49535343-ACA3-481C-91EC-D85E28A60318");
}  // namespace uart

// The Device Information service "180A" and its characteristics.
namespace devinfo {
inline constexpr Uuid kService = Uuid::from16(0x180A);
inline constexpr Uuid kManufacturerName = Uuid::from16(0x2A29);
inline constexpr Uuid kModelNumber = Uuid::from16(0x2A24);
inline constexpr Uuid kSerialNumber = Uuid::from16(0x2A25);
inline constexpr Uuid kHardwareRevision = Uuid::from16(0x2A27);
inline constexpr Uuid kFirmwareRevision = Uuid::from16(0x2A26);
inline constexpr Uuid kSoftwareRevision = Uuid::from16(0x2A28);
inline constexpr Uuid kSystemId = Uuid::from16(0x2A23);
inline constexpr Uuid kCertificationData = Uuid::from16(0x2A2A);
}  // namespace devinfo

}  // namespace platform::ble

template <>
struct std::hash<platform::ble::Uuid> {
  std::size_t operator()(const platform::ble::Uuid& u) const noexcept;
};
