// The text form the SR driver gives byte strings in its logs and in the
// authentication signature: "<" + lower-case hex in groups of four bytes
// separated by one blank + ">", e.g. <55aa0200 900090>.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sr {

std::string dataDescription(std::span<const std::uint8_t> bytes);

}  // namespace sr
