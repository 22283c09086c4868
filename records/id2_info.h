// id2Info (the Serial-GATT driver's record of one reader-decoded card), the
// id2 dictionary built from it, and the DC card text dictionary.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records/id2txt.h"

namespace records {

// A dictionary of texts, as the drivers hand decoded cards to the plugins.
using TextDictionary = std::map<std::string, std::string>;

inline constexpr std::size_t kId2InfoSize = 2306;

struct Id2Info {
    bool decoded = false;                          // 1 byte
    std::array<std::uint8_t, kId2TxtSize> text{};  // id2Txt
    // The last byte of id2Txt followed by the portrait record's first 1023
    // bytes: the input form of the portrait decoder (record at byte 1).
    std::array<std::uint8_t, 1024> portrait{};
    bool secondFlag = false;                       // always 0
    std::array<std::uint8_t, 1024> further{};      // left zero

    // The 2306-byte layout: flag, text, portrait, second flag, further data.
    std::array<std::uint8_t, kId2InfoSize> toBytes() const;
    static std::optional<Id2Info> fromBytes(ByteSpan bytes);  // nothing when < 2306 bytes
};

// How the response is accepted when it becomes an id2Info.
enum class ResponseCheck {
    // The Serial-GATT driver's test: bytes 0-2 are 0xAA and status byte 9 is
    // 0x90; length fields and check byte are not tested.
    SerialGatt,
    // Everything parseSecurityModuleResponse checks, check byte included.
    Full,
};

// Builds the id2Info of a security-module response (decoded flag 1; text
// from offsets 14-269; portrait field from offsets 269-1292). Nothing when
// the response fails the chosen check or is too short to hold both records,
// so a short response is never read past its end.
std::optional<Id2Info> id2InfoFromSecurityModuleResponse(ByteSpan response,
                                                         ResponseCheck check = ResponseCheck::SerialGatt);

// The id2 dictionary keys.
namespace id2key {
inline constexpr const char* kName = "name";
inline constexpr const char* kSex = "sex";
inline constexpr const char* kAddress = "address";
inline constexpr const char* kIdCardNo = "idCardNo";
inline constexpr const char* kAuthority = "authority";
inline constexpr const char* kValidate = "validate";
inline constexpr const char* kBirth = "birth";
inline constexpr const char* kNation = "nation";
inline constexpr const char* kStatus = "getIdCardInfoStatus";
}  // namespace id2key

// The id2 dictionary of an id2Info whose decoded flag is set (fields over
// their full width, blanks kept; "sex" 男/女/其他; "validate" from "-" to;
// "nation" the two-character code; "getIdCardInfoStatus" "0"); nothing when
// the flag is clear.
std::optional<TextDictionary> createId2Dictionary(const Id2Info& info);

// The failed-read form: {"getIdCardInfoStatus": "-1"} and no card field.
TextDictionary id2FailureDictionary();

// The card text dictionary keys.
namespace cardkey {
inline constexpr const char* kName = "Name";
inline constexpr const char* kSex = "Sex";
inline constexpr const char* kNation = "Nation";
inline constexpr const char* kBorn = "Born";
inline constexpr const char* kAddress = "Address";
inline constexpr const char* kCardNo = "CardNo";
inline constexpr const char* kIssuedAt = "IssuedAt";
inline constexpr const char* kEffectedDate = "EffectedDate";
inline constexpr const char* kExpiredDate = "ExpiredDate";
inline constexpr const char* kDn = "Dn";  // SR only
}  // namespace cardkey

// The DC driver's card text dictionary of an id2Txt: name, address and
// issuing authority with blanks removed at both ends, sex 男/女/未知, the
// nation's name from the nation-code table, the other fields as decoded.
// Nothing when the record holds fewer than 256 bytes.
std::optional<TextDictionary> createDcCardTextDictionary(ByteSpan id2Txt);

}  // namespace records
