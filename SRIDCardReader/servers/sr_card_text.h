// The SR facade's reading of the card text the session driver delivers:
// the 128 UTF-16 code units of id2Txt, then the DN as 32 upper-case
// hexadecimal digits when the card record holds one. Pure.
#pragma once

#include <string>
#include <string_view>

#include "records/id2_info.h"

namespace sr {

// The SR nation-code table: 0 the empty text, 1-56 the GB 3304 names,
// 57 "其它", anything else (58 up, negative) "外国国籍".
std::string srNationName(long long code);

// The card text dictionary with "Dn" (keys records::cardkey plus "Dn").
// Positions are UTF-16 code units; units the text does not hold read as
// nothing, so a short text gives short fields, never a read past it.
records::TextDictionary srCardTextDictionary(std::string_view text);

}  // namespace sr
