/*
 * Converts between the 256-byte card text record and its decoded strings. Reading and writing go
 * through the same table of offsets and widths, so a field changed there moves in both directions.
 * Blanks that fill a field survive decoding, and callers that want them gone must trim.
 */
#include "records/id2txt.h"

namespace records {

std::optional<std::string> readId2TxtField(ByteSpan record, Id2TxtField field) {
    // The offset is tested first so that the subtraction cannot wrap below zero. In a 40-byte
    // record the birth year (offset 36, width 8) gives nothing, since only 4 bytes remain.
    if (field.offset > record.size() || field.width > record.size() - field.offset) return std::nullopt;
    return utf16leToUtf8(record.subspan(field.offset, field.width));
}

std::optional<Id2Txt> parseId2Txt(ByteSpan record) {
    if (record.size() < kId2TxtSize) return std::nullopt;
    // The dereference holds because the size was tested above and the last field read ends at byte
    // 220.
    auto f = [&](Id2TxtField field) { return *readId2TxtField(record, field); };
    Id2Txt t;
    t.name = f(id2txt::kName);
    t.sexCode = f(id2txt::kSexCode);
    t.nationCode = f(id2txt::kNationCode);
    t.birthYear = f(id2txt::kBirthYear);
    t.birthMonth = f(id2txt::kBirthMonth);
    t.birthDay = f(id2txt::kBirthDay);
    t.address = f(id2txt::kAddress);
    t.idNumber = f(id2txt::kIdNumber);
    t.authority = f(id2txt::kAuthority);
    t.validFrom = f(id2txt::kValidFrom);
    t.validTo = f(id2txt::kValidTo);
    return t;
}

namespace {

void putField(Bytes& record, Id2TxtField field, std::string_view text) {
    Bytes encoded = utf8ToUtf16le(text);
    // A name of 16 BMP characters encodes to 32 bytes and is cut to 30; a shorter one leaves the
    // blanks already in the record behind it.
    std::size_t n = std::min(encoded.size(), field.width);
    // Do not leave half a surrogate pair at the cut.
    if (n >= 2 && n < encoded.size()) {
        const unsigned last = encoded[n - 2] | (encoded[n - 1] << 8);
        if (last >= 0xD800 && last <= 0xDBFF) n -= 2;
    }
    std::copy(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(n),
              record.begin() + static_cast<std::ptrdiff_t>(field.offset));
}

}  // namespace

Bytes buildId2Txt(const Id2Txt& t) {
    Bytes record(kId2TxtSize);
    // Blanks go in before the fields, as putField writes only the bytes its text has.
    for (std::size_t i = 0; i < kId2TxtSize; i += 2) {
        record[i] = 0x20;
        record[i + 1] = 0x00;
    }
    putField(record, id2txt::kName, t.name);
    putField(record, id2txt::kSexCode, t.sexCode);
    putField(record, id2txt::kNationCode, t.nationCode);
    putField(record, id2txt::kBirthYear, t.birthYear);
    putField(record, id2txt::kBirthMonth, t.birthMonth);
    putField(record, id2txt::kBirthDay, t.birthDay);
    putField(record, id2txt::kAddress, t.address);
    putField(record, id2txt::kIdNumber, t.idNumber);
    putField(record, id2txt::kAuthority, t.authority);
    putField(record, id2txt::kValidFrom, t.validFrom);
    putField(record, id2txt::kValidTo, t.validTo);
    return record;
}

std::string sexText(std::string_view code, SexStyle style) {
    if (code == "1") return "男";
    switch (style) {
        case SexStyle::SerialGatt:
            return code == "2" ? "女" : "其他";
        case SexStyle::Dc:
            return code == "2" ? "女" : "未知";
        case SexStyle::Sr:
            // Every code but "1" ends here, an empty one included.
            return "女";
    }
    return "其他";
}

}  // namespace records
