// Bluetooth UUIDs as the central layer uses them: 16-bit ("180A"), 32-bit
// and 128-bit ("49535343-FE7D-4AE5-8FA9-9FAFD205E455") forms. A short UUID
// equals its expansion on the Bluetooth base UUID, so "180A" equals
// "0000180A-0000-1000-8000-00805F9B34FB".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ble {

using Bytes = std::vector<std::uint8_t>;

class Uuid {
 public:
  // The nil UUID 00000000-0000-0000-0000-000000000000 (128-bit form).
  Uuid();

  // Parses "180A", "0000180A" or the 36-character dashed 128-bit form (either
  // case). Anything else gives nullopt.
  static std::optional<Uuid> fromString(std::string_view text);
  // Like fromString, for constants known to be well formed: aborts on a
  // malformed text.
  static Uuid parse(std::string_view text);
  // 2, 4 or 16 bytes, most significant first (the CBUUID data form).
  static std::optional<Uuid> fromBytes(const std::uint8_t* data, std::size_t size);
  static Uuid from16(std::uint16_t value);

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
  std::array<std::uint8_t, 16> full_{};
  std::uint8_t width_ = 16;
};

// The transparent-UART service that every reader family speaks, and the
// characteristics the reader drivers use.
namespace uart {
extern const Uuid kService;               // 49535343-FE7D-4AE5-8FA9-9FAFD205E455
extern const Uuid kNotifyCharacteristic;  // 49535343-1E4D-4BD9-BA61-23C647249616 (reader to phone)
extern const Uuid kWriteCharacteristic;   // 49535343-8841-43F4-A8D4-ECBE34729BB3 (phone to reader)
extern const Uuid kConnectionParameterCharacteristic;  // 49535343-6DAA-4D02-ABF6-19569ACA69FE
extern const Uuid kAirPatchCharacteristic;             // 49535343-ACA3-481C-91EC-D85E28A60318
}  // namespace uart

// The Device Information service "180A" and its characteristics.
namespace devinfo {
extern const Uuid kService;           // 180A
extern const Uuid kManufacturerName;  // 2A29
extern const Uuid kModelNumber;       // 2A24
extern const Uuid kSerialNumber;      // 2A25
extern const Uuid kHardwareRevision;  // 2A27
extern const Uuid kFirmwareRevision;  // 2A26
extern const Uuid kSoftwareRevision;  // 2A28
extern const Uuid kSystemId;          // 2A23
extern const Uuid kCertificationData; // 2A2A
}  // namespace devinfo

}  // namespace platform::ble

template <>
struct std::hash<platform::ble::Uuid> {
  std::size_t operator()(const platform::ble::Uuid& u) const noexcept;
};
