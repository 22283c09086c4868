/*
 * Turns pairs of hex digits into characters encoded as UTF-8, so the result can hold more bytes
 * than the input has pairs.
 */
#include "SRIDCardReader/codec/hex_string.h"

namespace sr {

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> stringFromHexString(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    unsigned code = (hi < 0 || lo < 0) ? 0u : static_cast<unsigned>(hi * 16 + lo);
    // Each byte is one character of that code point (U+0000..U+00FF).
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      // Codes 0x80 to 0xFF take two UTF-8 bytes: "e9" gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
      // 0xA9.
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace sr
