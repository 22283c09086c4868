// Small helpers for the SR driver's tests.
#pragma once

#include <string>
#include <string_view>

#include "SRIDCardReader/codec/bytes.h"

namespace sr::test {

// Bytes of a hexadecimal text (blanks allowed); aborts the test on bad text.
Bytes hex(std::string_view text);
// Lower-case hexadecimal text of bytes.
std::string toHex(const Bytes& bytes);
// n bytes 0, 1, 2, ... (mod 256), starting at `first`.
Bytes counting(std::size_t n, std::uint8_t first = 0);

}  // namespace sr::test
