// The SAM card record, the plain data of a card-record (F2) result:
//
//   0: 3 bytes | 3: id2Txt (256) | 259: 1 byte | 260: P (16-bit LE) |
//   262: portrait (P bytes) | 262+P: 3 bytes | 265+P: DN (16 bytes, when present)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

struct SamCardRecord {
  Bytes text;      // the 256 bytes of id2Txt (128 UTF-16LE code units)
  Bytes portrait;  // P bytes
  std::optional<Bytes> dn;  // 16 bytes when the record holds them all
};

// None for a record under 262 bytes or under 262 + P (never a card of
// whatever follows the record).
std::optional<SamCardRecord> parseSamCardRecord(std::span<const std::uint8_t> record);

// The text idInfo: receives: the 128 code units decoded to UTF-8, then the DN
// as 32 upper-case hexadecimal digits when there is one.
std::string samCardText(const SamCardRecord& record);

// Builds a record (simulated servers, tests).
Bytes buildSamCardRecord(std::span<const std::uint8_t> id2Txt, std::span<const std::uint8_t> portrait,
                         const std::optional<Bytes>& dn);

}  // namespace sr
