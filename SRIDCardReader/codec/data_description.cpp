/*
 * Renders bytes as bracketed, grouped hex text; empty input gives "<>".
 */
#include "SRIDCardReader/codec/data_description.h"

namespace sr {

std::string dataDescription(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The i != 0 test keeps a blank from following the opening bracket.
    if (i != 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  out.push_back('>');
  return out;
}

}  // namespace sr
