// The request frames of the reader command protocol: the SR command set
// (DataPackage frames, status 0, XOR check byte) and the telecom readers'
// type-prefixed frames (type, status 0, 16-bit big-endian total, payload, 00).
#pragma once

#include <cstddef>
#include <cstdint>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

namespace cmd {
inline constexpr std::uint8_t kPowerOn = 0x11;
inline constexpr std::uint8_t kTransmit = 0x12;
inline constexpr std::uint8_t kPowerOff = 0x19;
inline constexpr std::uint8_t kVersion = 0x26;
inline constexpr std::uint8_t kSerial = 0x28;
inline constexpr std::uint8_t kOpenId = 0x90;
inline constexpr std::uint8_t kCloseId = 0x91;
inline constexpr std::uint8_t kResetId = 0x92;
inline constexpr std::uint8_t kAuthId = 0xA4;
inline constexpr std::uint8_t kReadInfo = 0xA5;
inline constexpr std::uint8_t kVoltage = 0xF4;
}  // namespace cmd

// The 0x12 request is built in a 300-byte buffer: 7 bytes around the APDU.
inline constexpr std::size_t kApduRequestCapacity = 300;
inline constexpr std::size_t kMaxApdu = kApduRequestCapacity - 7;

// 55 AA 02 00 cmd 00 cmd: the fixed 7-byte frames.
Bytes srCommand(std::uint8_t cmd);

// 55 AA, n + 2 (low first), 12, 00, the APDU, XOR of the bytes from offset 4
// to the APDU's end. Empty for an APDU over 293 bytes.
Bytes apduRequest(const std::uint8_t* apdu, std::size_t n);

// type 00 00 05 00: a telecom request without payload.
Bytes typeRequest(std::uint8_t type);

// The data of an SR reply: bytes 6 up to the last, excluding it (length - 7).
// Empty for replies under 7 bytes.
Bytes replyData(const std::uint8_t* reply, std::size_t length);

}  // namespace sr
