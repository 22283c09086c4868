/*
 * Turns a card reader's response into a fixed-layout record, and the record's text into
 * dictionaries. A response is tested first, then its text and portrait are copied from fixed
 * offsets into an Id2Info. One dictionary is built from that record and only when its decoded flag
 * is set; the other works straight from the text bytes. The byte form carries no tags or lengths,
 * so toBytes and fromBytes must walk the fields in the same order.
 */
#include "records/id2_info.h"

#include <algorithm>

#include "records/nation_code.h"
#include "records/security_module_response.h"

namespace records {

std::array<std::uint8_t, kId2InfoSize> Id2Info::toBytes() const {
    std::array<std::uint8_t, kId2InfoSize> out{};
    auto it = out.begin();
    *it++ = decoded ? 1 : 0;
    it = std::copy(text.begin(), text.end(), it);
    it = std::copy(portrait.begin(), portrait.end(), it);
    *it++ = secondFlag ? 1 : 0;
    std::copy(further.begin(), further.end(), it);
    return out;
}

// Bytes past the first 2306 are ignored. Any flag byte other than 0 reads as true, so a flag that
// came in as 5 is written back by toBytes as 1.
std::optional<Id2Info> Id2Info::fromBytes(ByteSpan b) {
    if (b.size() < kId2InfoSize) return std::nullopt;
    Id2Info info;
    std::size_t at = 0;
    info.decoded = b[at++] != 0;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), info.text.size(), info.text.begin());
    at += info.text.size();
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), info.portrait.size(), info.portrait.begin());
    at += info.portrait.size();
    info.secondFlag = b[at++] != 0;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), info.further.size(), info.further.begin());
    return info;
}

std::optional<Id2Info> id2InfoFromSecurityModuleResponse(ByteSpan r, ResponseCheck check) {
    // Text 14..269, portrait field 269..1292: the response must reach 1293 bytes.
    constexpr std::size_t kPortraitFieldStart = kSecurityModuleTextOffset + kId2TxtSize - 1;
    constexpr std::size_t kNeeded = kPortraitFieldStart + 1024;
    if (r.size() < kNeeded) return std::nullopt;
    if (check == ResponseCheck::SerialGatt) {
        if (r[0] != 0xAA || r[1] != 0xAA || r[2] != 0xAA || r[9] != 0x90) return std::nullopt;
    } else {
        const SecurityModuleParse p = parseSecurityModuleResponse(r);
        // The copies below use fixed sizes, so only lengths of exactly 256 and 1024 will do: a
        // text length of 200 passes the parser but is turned down here. The error is tested first
        // because a failed parse holds no response to read.
        if (p.error != SecurityModuleError::None || p.response->textLength != kId2TxtSize ||
            p.response->photoLength != kPortraitRecordSize)
            return std::nullopt;
    }
    Id2Info info;
    info.decoded = true;
    std::copy_n(r.begin() + kSecurityModuleTextOffset, kId2TxtSize, info.text.begin());
    std::copy_n(r.begin() + kPortraitFieldStart, info.portrait.size(), info.portrait.begin());
    return info;
}

std::optional<TextDictionary> createId2Dictionary(const Id2Info& info) {
    if (!info.decoded) return std::nullopt;
    // The dereference relies on info.text being exactly the 256 bytes that parseId2Txt asks for.
    const Id2Txt t = *parseId2Txt(info.text);
    TextDictionary d;
    d[id2key::kName] = t.name;
    d[id2key::kSex] = sexText(t.sexCode, SexStyle::SerialGatt);
    d[id2key::kAddress] = t.address;
    d[id2key::kIdCardNo] = t.idNumber;
    d[id2key::kAuthority] = t.authority;
    d[id2key::kValidate] = t.validFrom + "-" + t.validTo;
    d[id2key::kBirth] = t.birth();
    d[id2key::kNation] = t.nationCode;
    // Emplaced, not assigned: GCC 12 warns falsely (-Wrestrict) on assigning
    // a literal to the new map entry.
    d.emplace(id2key::kStatus, "0");
    return d;
}

TextDictionary id2FailureDictionary() { return {{id2key::kStatus, "-1"}}; }

std::optional<TextDictionary> createDcCardTextDictionary(ByteSpan id2TxtBytes) {
    const std::optional<Id2Txt> t = parseId2Txt(id2TxtBytes);
    if (!t) return std::nullopt;
    TextDictionary d;
    d[cardkey::kName] = trimBlanks(t->name);
    // The id2 dictionary keeps the code itself; here "01" becomes 汉族.
    d[cardkey::kNation] = GetNationalFromCode(t->nationCode);
    d[cardkey::kSex] = sexText(t->sexCode, SexStyle::Dc);
    d[cardkey::kAddress] = trimBlanks(t->address);
    d[cardkey::kBorn] = t->birth();
    d[cardkey::kCardNo] = t->idNumber;
    d[cardkey::kEffectedDate] = t->validFrom;
    d[cardkey::kExpiredDate] = t->validTo;
    d[cardkey::kIssuedAt] = trimBlanks(t->authority);
    return d;
}

}  // namespace records
