/*
 * Parses hex text into bytes and formats a byte range as hex. Parsing is all-or-nothing, while
 * formatting clips its range instead of failing.
 */
#include "SRIDCardReader/codec/hex_util.h"

#include <algorithm>

namespace sr {

namespace {

// Knows upper-case letters only, so hexStringToByte passes its characters through upper() first.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<Bytes> HexUtil::hexStringToByte(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ') clean.push_back(upper(c));
  // Tested after the blanks are gone, so "5 5A A" counts as four digits and gives 55 AA. An even
  // size also keeps clean[i + 1] in range below.
  if (clean.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(clean.size() / 2);
  for (std::size_t i = 0; i < clean.size(); i += 2) {
    const int hi = nibble(clean[i]);
    const int lo = nibble(clean[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string HexUtil::bytesToHexStringOffsetLength(std::span<const std::uint8_t> bytes,
                                                  std::int32_t offset, std::int32_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  // end is clipped first because it bounds begin: with 4 bytes, offset 1 and length 9 give [1, 4),
  // while offset 3 and length 2 give begin = end = 2 and no output.
  const std::int64_t end = std::clamp<std::int64_t>(length, 0, size);
  const std::int64_t begin = std::clamp<std::int64_t>(offset, 0, end);
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin) * 2);
  for (std::int64_t i = begin; i < end; ++i) {
    out.push_back(kDigits[bytes[static_cast<std::size_t>(i)] >> 4]);
    out.push_back(kDigits[bytes[static_cast<std::size_t>(i)] & 0x0F]);
  }
  return out;
}

}  // namespace sr
