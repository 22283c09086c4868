// Reply checks and byte conversions of the Serial-GATT driver. Pure; every
// check reads only within the bytes it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "records/id2_info.h"

namespace serialgatt {

// Result codes of the reply checks.
inline constexpr std::int64_t kCheckGood = 0;
inline constexpr std::int64_t kCheckHeadError = 1;
inline constexpr std::int64_t kCheckLengthError = 2;
inline constexpr std::int64_t kCheckCheckError = 3;

// A short DC reader frame: head (55 .. 04 .. 06), length (12 + L), CRC.
std::int64_t recvVornelCheck(std::span<const std::uint8_t> bytes);
// A security-module response: AA AA AA 96 69|0A, 7 + N bytes, XOR check byte.
std::int64_t recvId2Check(std::span<const std::uint8_t> bytes);
// 53 44 73 45 73, 8 + N bytes, XOR check byte.
std::int64_t recvTelcomCheck(std::span<const std::uint8_t> bytes);
// 02 .. 03, 5 + N bytes, XOR of bytes 3 .. n-3 in byte n-2.
std::int64_t recvCheck(std::span<const std::uint8_t> bytes);
// True when the XOR of all bytes but the last equals the last.
bool checkId2Data(std::span<const std::uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, no separators.
std::string bytesToHexString(std::span<const std::uint8_t> bytes);
// One byte per pair of hexadecimal digits (either case); conversion stops at
// the first pair that is not hexadecimal, and a last odd digit is ignored.
std::vector<std::uint8_t> hexStringToBytes(const std::string& text);
// The 16-bit value with its two bytes exchanged.
std::uint16_t swap(std::uint16_t value);

// The XML form of a card ("Result" with "ResultFlag" 0 and "ResultContent"
// holding the fields), UTF-8; the empty text when the decoded flag is clear.
std::string createId2infoXML(const records::Id2Info& info);

}  // namespace serialgatt
