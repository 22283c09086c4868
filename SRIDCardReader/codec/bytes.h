// Byte strings as the SR driver passes them between its layers.
#pragma once

#include <cstdint>
#include <vector>

namespace sr {

using Bytes = std::vector<std::uint8_t>;

}  // namespace sr
