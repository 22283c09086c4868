// How deeply a JSON text nests, counted on the text itself, so that a text
// nested too deeply can be refused before anything parses, copies or prints
// it (each of which may recurse once per level).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Whether the arrays and objects of text nest deeper than limit (brackets
// inside strings do not count). The text need not be valid JSON.
bool jsonNestsDeeperThan(std::string_view text, std::size_t limit);

}  // namespace platform
