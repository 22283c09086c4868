// Text helpers shared by the card records: UTF-16LE decoding of card fields,
// the trimming rules the drivers and plugins apply, and the ID record string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace records {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Decodes UTF-16 little-endian bytes to UTF-8. Surrogate pairs become one
// code point; an unpaired surrogate or a trailing odd byte becomes U+FFFD.
// Every code unit is kept, blanks and U+0000 included (nothing is trimmed).
std::string utf16leToUtf8(ByteSpan bytes);

// Encodes UTF-8 text as UTF-16 little-endian (code points above U+FFFF as
// surrogate pairs). Malformed UTF-8 sequences become U+FFFD.
Bytes utf8ToUtf16le(std::string_view text);

// Number of Unicode code points in UTF-8 text (malformed bytes count one each).
std::size_t codePointCount(std::string_view text);

// Removes U+0020 blanks at both ends (the drivers' "blanks at both ends").
std::string trimBlanks(std::string_view text);

// Removes white space and line breaks at both ends: ASCII white space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000
// (the ideographic space that Chinese text may carry).
std::string trimWhitespaceAndNewlines(std::string_view text);

// Removes every U+0020 blank anywhere in the text.
std::string removeBlanks(std::string_view text);

// The ID record string: nine fields joined by "|" in the order name,
// ID number, address, sex, valid-from, valid-to, nation, birth date,
// issuing authority. Nothing is quoted or escaped.
struct IdRecordFields {
    std::string name, idNumber, address, sex, validFrom, validTo, nation, birth, authority;
};
std::string idRecordString(const IdRecordFields& fields);

}  // namespace records
