/*
 * Converts between hex text and bytes through HexUtil and makes counting patterns; bad hex records
 * a test failure, after which the caller runs on with empty bytes.
 */
#include "test_bytes.h"

#include <gtest/gtest.h>

#include "SRIDCardReader/codec/hex_util.h"

namespace sr::test {

Bytes hex(std::string_view text) {
  auto b = HexUtil::hexStringToByte(text);
  if (!b) {
    ADD_FAILURE() << "bad hex in test: " << text;
    return {};
  }
  return *b;
}

std::string toHex(const Bytes& bytes) {
  return HexUtil::bytesToHexStringOffsetLength(bytes, 0, static_cast<std::int32_t>(bytes.size()));
}

Bytes counting(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  // The cast wraps at 256: first 254 and n 4 give 254, 255, 0, 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

}  // namespace sr::test
