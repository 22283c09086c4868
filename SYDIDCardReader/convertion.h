// Conversions of the DC stack between byte buffers and texts: hexadecimal
// text, MD5 and a few string utilities. Texts are UTF-8; "characters" are
// Unicode code points. "Nothing" is an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Additions to byte buffers.
namespace NSDataConvertion {
// Two upper-case hexadecimal digits per byte.
std::string hexStr(std::span<const std::uint8_t> data);
// The MD5 digest; nothing for an empty buffer.
std::optional<std::vector<std::uint8_t>> md5Data(std::span<const std::uint8_t> data);
}  // namespace NSDataConvertion

// Additions to texts.
namespace NSStringConvertion {
// Pairs of hexadecimal digits (either case) to bytes; nothing for an empty
// text, an odd length or any other character.
std::optional<std::vector<std::uint8_t>> hexData(std::string_view text);
// 32 upper-case hexadecimal digits of the MD5 of the UTF-8 bytes.
std::string md5String(const std::string& text);
// The UTF-8 bytes, zero-padded to whole 8-byte blocks.
std::vector<std::uint8_t> utf8DataPadding(const std::string& text);
// Without blanks and tabs at either end.
std::string trimString(const std::string& text);
// With every occurrence of any of the characters of `characters` removed.
std::string trimSpecifity(const std::string& text, const std::string& characters);
// `separator` inserted after every `count` characters, not after the end.
// A count of 0 or less leaves the text as it is; a longer separator is
// inserted whole.
std::string insertStringSpace(const std::string& text, const std::string& separator,
                              std::int64_t count);
// Walks template and text together: "X" takes the text's next character, any
// other template character is copied; after the template the rest of the
// text follows; template characters left when the text runs out are dropped.
std::string formatWithFormatString(const std::string& text, const std::string& format);
// Groups of three characters (a separator and two hexadecimal digits) to one
// byte each (0 when the digits do not parse); nothing unless the length is a
// multiple of 3.
std::optional<std::vector<std::uint8_t>> networkDataToNSData(const std::string& text);
// `text` cut at every occurrence of `key`; nothing when either is empty.
std::optional<std::vector<std::string>> splitStrByKey(const std::string& text, const std::string& key);
}  // namespace NSStringConvertion
