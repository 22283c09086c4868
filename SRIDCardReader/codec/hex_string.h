// Hexadecimal text to characters (the NSString(HexString) category).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sr {

// nil (nullopt) for a text of odd length; else each pair of hexadecimal
// digits, read as one byte, becomes the character of that code (UTF-8), in
// order. A pair that is not hexadecimal gives the character 0; "" gives "".
std::optional<std::string> stringFromHexString(std::string_view hex);

}  // namespace sr
