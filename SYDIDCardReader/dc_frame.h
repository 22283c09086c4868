// Layout constants of the DC reader frame and a pure encoder shared by the
// DC driver and the Serial-GATT driver.
//
//   55 x8 | 04 | L (u16 LE) | encry | module | func | data (n) | CRC (u16 LE) | 06
//   L = n + 5; the CRC covers the L bytes from the length field on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dc {

inline constexpr std::size_t kPreambleSize = 9;          // eight 0x55 and one 0x04
inline constexpr std::uint8_t kPreambleByte = 0x55;
inline constexpr std::uint8_t kPreambleEnd = 0x04;
inline constexpr std::uint8_t kTrailer = 0x06;
inline constexpr std::size_t kFrameOverhead = 17;        // frame size = n + 17
inline constexpr std::size_t kMaxFrameData = 0xFFFF - 5; // L is a u16
inline constexpr std::size_t kMaxFrameSize = kMaxFrameData + kFrameOverhead;

// Modules and funcs of the command table.
inline constexpr std::uint8_t kModuleSystem = 0x00;
inline constexpr std::uint8_t kFuncHandshake = 0x01;
inline constexpr std::uint8_t kFuncReaderInfo = 0x02;
inline constexpr std::uint8_t kModuleSim = 0x03;
inline constexpr std::uint8_t kFuncSimCheck = 0x0A;
inline constexpr std::uint8_t kFuncSimWriteImsi = 0x0B;
inline constexpr std::uint8_t kFuncSimWriteSmsCentre = 0x0C;
inline constexpr std::uint8_t kFuncSimIccid = 0x0F;
inline constexpr std::uint8_t kModulePrint = 0x06;
inline constexpr std::uint8_t kFuncPrintReceipt = 0x0B;
inline constexpr std::uint8_t kModuleIdCard = 0x0A;
inline constexpr std::uint8_t kFuncReaderDecodedRead = 0x04;
inline constexpr std::uint8_t kModuleRelay = 0x0D;
inline constexpr std::uint8_t kFuncRelay = 0x01;

// A complete frame around `data`. Data longer than kMaxFrameData cannot be
// framed (its length would not fit the u16 length field): the result is empty.
std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> data, std::uint8_t encry,
                                      std::uint8_t module, std::uint8_t func);

// True when `bytes` starts with the nine-byte preamble.
bool startsWithPreamble(std::span<const std::uint8_t> bytes);

// Index of the first preamble in `bytes`, or bytes.size() when there is none.
// Finds the closing 0x04 with memchr and checks the eight bytes before it, so
// a long stretch without a preamble costs one library scan, not a compare per
// byte.
std::size_t findPreamble(std::span<const std::uint8_t> bytes);
// The same, tried at every offset in turn (the reference for the tests).
std::size_t findPreamblePlain(std::span<const std::uint8_t> bytes);

}  // namespace dc
