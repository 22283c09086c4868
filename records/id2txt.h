// id2Txt: the 256-byte card text record in UTF-16LE with fixed-width fields,
// each filled up to its width with blanks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "records/text.h"

namespace records {

inline constexpr std::size_t kId2TxtSize = 256;
inline constexpr std::size_t kPortraitRecordSize = 1024;

// A field of id2Txt by byte offset and width.
struct Id2TxtField {
    std::size_t offset;
    std::size_t width;
};

namespace id2txt {
inline constexpr Id2TxtField kName{0, 30};
inline constexpr Id2TxtField kSexCode{30, 2};
inline constexpr Id2TxtField kNationCode{32, 4};
inline constexpr Id2TxtField kBirthYear{36, 8};
inline constexpr Id2TxtField kBirthMonth{44, 4};
inline constexpr Id2TxtField kBirthDay{48, 4};
inline constexpr Id2TxtField kBirthDate{36, 16};
inline constexpr Id2TxtField kAddress{52, 70};
inline constexpr Id2TxtField kIdNumber{122, 36};
inline constexpr Id2TxtField kAuthority{158, 30};
inline constexpr Id2TxtField kValidFrom{188, 16};
inline constexpr Id2TxtField kValidTo{204, 16};
inline constexpr Id2TxtField kReservedFirst{220, 10};
inline constexpr Id2TxtField kReservedSecond{230, 26};
}  // namespace id2txt

// The decoded fields of one id2Txt, each over its full width (blanks kept).
struct Id2Txt {
    std::string name;        // 15 characters
    std::string sexCode;     // 1: "1" male, "2" female
    std::string nationCode;  // 2 decimal digits
    std::string birthYear, birthMonth, birthDay;
    std::string address;     // 35
    std::string idNumber;    // 18
    std::string authority;   // 15
    std::string validFrom;   // 8
    std::string validTo;     // 8

    std::string birth() const { return birthYear + birthMonth + birthDay; }
};

// Decodes one field; nothing when the record is too short to hold it.
std::optional<std::string> readId2TxtField(ByteSpan record, Id2TxtField field);

// Decodes every field; nothing when the record holds fewer than 256 bytes.
// Bytes after the first 256 are not looked at.
std::optional<Id2Txt> parseId2Txt(ByteSpan record);

// Builds a 256-byte id2Txt: each field encoded as UTF-16LE, cut at its width
// (never inside a surrogate pair) and filled up with blanks; the reserved
// part is blanks. Used by simulated readers and servers and by tests.
Bytes buildId2Txt(const Id2Txt& fields);

// The sex texts of the three reader families.
enum class SexStyle {
    SerialGatt,  // "1" 男, "2" 女, else 其他 (id2 dictionary)
    Dc,          // "1" 男, "2" 女, else 未知 (DC card text dictionary)
    Sr,          // "1" 男, else 女 (SR card text dictionary)
};
std::string sexText(std::string_view sexCode, SexStyle style);

}  // namespace records
