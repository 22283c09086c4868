/*
 * Checks the conversions between card bytes and text: UTF-16LE to UTF-8, trimming, nation codes,
 * the 256-byte text record, the security module response and the Id2Info image made from it. Most
 * tests start from sampleCard(), turn it into a record with buildId2Txt, wrap that with
 * portraitBytes() into a response, and then read the result back through the parsers and
 * dictionary builders. A hand-written hex record stands beside this round trip, so that a builder
 * and parser sharing one wrong offset would still be caught. Failure cases expect an empty result
 * or an error code, at sizes one byte off the limit where possible.
 */
#include <gtest/gtest.h>

#include <climits>

#include "records/records.h"

namespace records {
namespace {

// Writes each UTF-16 code unit as two bytes, low byte first, so 0x5F20 becomes 20 5F. A unit must
// fit in 16 bits, because higher bits are dropped by the cast. A character above U+FFFF has to be
// passed as its two surrogates.
Bytes u16(std::initializer_list<unsigned> units) {
    Bytes b;
    for (unsigned u : units) {
        b.push_back(static_cast<std::uint8_t>(u & 0xFF));
        b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return b;
}

struct Utf16Case {
    const char* what;
    Bytes in;
    std::string out;
};

// Unpaired surrogates and a leftover odd byte each become one U+FFFD (EF BF BD), and decoding goes
// on with the next unit: D840 followed by 'x' gives the replacement and then still the x. A zero
// unit is kept as a character, hence the std::string with an explicit length, since a plain
// literal would end at the nul.
TEST(RecordsText, DecodesUtf16LittleEndian) {
    const Utf16Case cases[] = {
        {"ascii", u16({'A', 'b', ' '}), "Ab "},
        {"chinese", u16({0x5F20, 0x4E09}), "张三"},
        {"surrogate pair U+20000", u16({0xD840, 0xDC00}), "\xF0\xA0\x80\x80"},
        {"pair then blank", u16({0xD842, 0xDFB7, 0x20}), "\xF0\xA0\xAE\xB7 "},
        {"high surrogate at end", u16({'a', 0xD840}), "a\xEF\xBF\xBD"},
        {"lone low surrogate", u16({0xDC00, 'b'}), "\xEF\xBF\xBD" "b"},
        {"high followed by non-low", u16({0xD840, 'x'}), "\xEF\xBF\xBDx"},
        {"odd trailing byte", Bytes{'A', 0, 'B'}, "A\xEF\xBF\xBD"},
        {"nul kept", u16({0, 'a'}), std::string("\0a", 2)},
        {"empty", Bytes{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16leToUtf8(c.in), c.out) << c.what;
}

TEST(RecordsText, EncodesUtf16AndRoundTrips) {
    // The split literal matters in texts like "\x80" "a" further down: a hex escape takes as many
    // hex digits as follow, so an adjoining a would become part of the escape.
    const std::string texts[] = {"张三", "\xF0\xA0\x80\x80" "x", "abc", ""};
    for (const auto& t : texts) EXPECT_EQ(utf16leToUtf8(utf8ToUtf16le(t)), t);
    // U+20000 minus 0x10000 is 0x10000; its upper ten bits give 0xD840 and its lower ten bits
    // 0xDC00.
    EXPECT_EQ(utf8ToUtf16le("\xF0\xA0\x80\x80"), u16({0xD840, 0xDC00}));
    // Malformed UTF-8 (truncated 3-byte sequence, overlong, stray continuation).
    EXPECT_EQ(utf8ToUtf16le("\xE5\xBC"), u16({0xFFFD, 0xFFFD}));
    // The overlong form of '/' must not decode to '/'. Both of its bytes are replaced one by one,
    // giving two U+FFFD rather than one for the whole sequence.
    EXPECT_EQ(utf8ToUtf16le("\xC0\xAF"), u16({0xFFFD, 0xFFFD}));
    EXPECT_EQ(utf8ToUtf16le("\x80" "a"), u16({0xFFFD, 'a'}));
}

TEST(RecordsText, Trimming) {
    // One input run through three functions that differ in what they strip. trimBlanks takes only
    // U+0020 from the ends, trimWhitespaceAndNewlines also takes tabs, newlines and the
    // ideographic space U+3000, and removeBlanks drops U+0020 everywhere, even inside the text,
    // but leaves the other kinds alone.
    struct Case {
        std::string in, blanks, whitespace, removed;
    } cases[] = {
        {"  张 三  ", "张 三", "张 三", "张三"},
        {"\t x\n", "\t x\n", "x", "\tx\n"},
        {"\xE3\x80\x80" "李四\xE3\x80\x80", "\xE3\x80\x80" "李四\xE3\x80\x80", "李四",
         "\xE3\x80\x80" "李四\xE3\x80\x80"},
        {"   ", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimBlanks(c.in), c.blanks) << c.in;
        EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.whitespace) << c.in;
        EXPECT_EQ(removeBlanks(c.in), c.removed) << c.in;
    }
}

TEST(RecordsText, IdRecordStringJoinsNineFieldsInOrder) {
    IdRecordFields f{"张三", "110101199001011234", "北京市", "男", "20100101", "20200101", "汉族", "19900101",
                     "北京市公安局"};
    EXPECT_EQ(idRecordString(f), "张三|110101199001011234|北京市|男|20100101|20200101|汉族|19900101|北京市公安局");
    // Empty fields keep their separators, so nine empty fields give eight bars and a reader can
    // still split by position.
    EXPECT_EQ(idRecordString({}), "||||||||");
}

// The code is read like a number at the start of the text: leading blanks and a plus sign are
// accepted and trailing letters ignored, so "10abc" is 10. Text without a number, and numbers
// outside 1 to 56, give the fallback name. The huge values guard against narrowing: 4294967297 is
// 2^32 + 1 and -4294967295 is 1 - 2^32, and both would turn into code 1 if cut to 32 bits.
TEST(RecordsNation, CodeTable) {
    struct Case {
        const char* code;
        const char* name;
    } cases[] = {
        {"01", "汉族"},       {"1", "汉族"},        {"56", "基诺族"},   {"36", "毛难族"},
        {"46", "崩龙族"},     {"29", "柯尔克孜族"}, {" 05", "维吾尔族"}, {"+3", "回族"},
        {"10abc", "朝鲜族"},  {"00", "其他"},       {"0", "其他"},      {"57", "其他"},
        {"99", "其他"},       {"-1", "其他"},       {"ab", "其他"},     {"", "其他"},
        {"  ", "其他"},       {"4294967297", "其他"} /* would wrap to 1 in 32 bits */,
        {"-4294967295", "其他"}, {"99999999999999999999999", "其他"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetNationalFromCode(c.code), c.name) << '"' << c.code << '"';
}

// Every code of the table against its name, written out here rather than
// taken from the code, with each code as two digits (the card's form) and as
// a plain number.
TEST(RecordsNation, AllFiftySixCodes) {
    struct Row {
        int code;
        const char* name;
    };
    const Row rows[] = {
        {1, "汉族"}, {2, "蒙古族"}, {3, "回族"}, {4, "藏族"},
        {5, "维吾尔族"}, {6, "苗族"}, {7, "彝族"}, {8, "壮族"},
        {9, "布依族"}, {10, "朝鲜族"}, {11, "满族"}, {12, "侗族"},
        {13, "瑶族"}, {14, "白族"}, {15, "土家族"}, {16, "哈尼族"},
        {17, "哈萨克族"}, {18, "傣族"}, {19, "黎族"}, {20, "傈僳族"},
        {21, "佤族"}, {22, "畲族"}, {23, "高山族"}, {24, "拉祜族"},
        {25, "水族"}, {26, "东乡族"}, {27, "纳西族"}, {28, "景颇族"},
        {29, "柯尔克孜族"}, {30, "土族"}, {31, "达斡尔族"}, {32, "仫佬族"},
        {33, "羌族"}, {34, "布朗族"}, {35, "撒拉族"}, {36, "毛难族"},
        {37, "仡佬族"}, {38, "锡伯族"}, {39, "阿昌族"}, {40, "普米族"},
        {41, "塔吉克族"}, {42, "怒族"}, {43, "乌孜别克族"}, {44, "俄罗斯族"},
        {45, "鄂温克族"}, {46, "崩龙族"}, {47, "保安族"}, {48, "裕固族"},
        {49, "京族"}, {50, "塔塔尔族"}, {51, "独龙族"}, {52, "鄂伦春族"},
        {53, "赫哲族"}, {54, "门巴族"}, {55, "珞巴族"}, {56, "基诺族"},
    };
    // The loop below would pass silently over a dropped row, so the count is pinned first.
    ASSERT_EQ(std::size(rows), 56u);
    for (const auto& r : rows) {
        // Pads codes below ten, so 5 is tried as "05" and 10 stays "10". The next checks use the
        // unpadded text and the number itself, so all three ways in must agree.
        const std::string twoDigits = (r.code < 10 ? "0" : "") + std::to_string(r.code);
        EXPECT_EQ(GetNationalFromCode(twoDigits), r.name) << twoDigits;
        EXPECT_EQ(GetNationalFromCode(std::to_string(r.code)), r.name) << r.code;
        EXPECT_EQ(nationName(r.code), r.name) << r.code;
    }
}

// Leading whitespace and a sign are accepted, reading stops at the first non-digit, and text that
// doesn't start with a number gives 0. Values out of range are clamped to INT_MAX or INT_MIN
// instead of wrapping, which keeps an overlong number from landing on a valid code.
TEST(RecordsNation, IntegerValueOfText) {
    EXPECT_EQ(nationCodeValue("01"), 1);
    EXPECT_EQ(nationCodeValue("\n -12x"), -12);
    EXPECT_EQ(nationCodeValue("x12"), 0);
    EXPECT_EQ(nationCodeValue("99999999999"), INT_MAX);
    EXPECT_EQ(nationCodeValue("-99999999999"), INT_MIN);
    for (long code : {0L, 57L, -5L, 1000L}) EXPECT_EQ(nationName(code), "其他") << code;
}

// The shared valid card. Tests that need another value change their own copy. Other tests rely on
// its lengths: 2 name characters leave 13 blanks of 15, 11 address characters leave 24 of 35, and
// 10 authority characters leave 5 of 15. Changing a text here means changing those counts too. The
// designated initializers must stay in the declaration order of Id2Txt.
Id2Txt sampleCard() {
    Id2Txt t{.name = "张三", .sexCode = "1", .nationCode = "01", .birthYear = "1990",
             .birthMonth = "03", .birthDay = "07", .address = "北京市东城区某街道1号",
             .idNumber = "11010119900307123X", .authority = "北京市公安局东城分局", .validFrom = "20100101",
             .validTo = "20300101"};
    return t;
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

TEST(RecordsId2Txt, FieldsStandAtTheirOffsetsAndKeepBlanks) {
    const Bytes rec = buildId2Txt(sampleCard());
    ASSERT_EQ(rec.size(), kId2TxtSize);
    // Offsets of the layout: sex code at byte 30, ID number at 122, reserved blanks from 220.
    EXPECT_EQ(rec[30], '1');
    // Offsets count bytes, and each character takes two, so the two digits of nation code "01"
    // stand at 32 and 34.
    EXPECT_EQ(rec[32], '0');
    EXPECT_EQ(rec[34], '1');
    EXPECT_EQ(rec[122], '1');
    EXPECT_EQ(rec[188], '2');
    EXPECT_EQ(rec[204], '2');
    // Steps by two to look at the low byte of each of the 18 reserved characters.
    for (std::size_t i = 220; i < 256; i += 2) EXPECT_EQ(rec[i], ' ') << i;

    const auto t = parseId2Txt(rec);
    ASSERT_TRUE(t);
    // Parsing does not trim. The name field is 30 bytes, so 15 characters come back: 2 of text and
    // 13 blanks.
    EXPECT_EQ(t->name, "张三" + blanks(13));
    EXPECT_EQ(codePointCount(t->name), 15u);
    EXPECT_EQ(codePointCount(t->address), 35u);
    EXPECT_EQ(t->idNumber, "11010119900307123X");
    // birth() joins the three separate date fields, year, month and day: "1990" + "03" + "07".
    EXPECT_EQ(t->birth(), "19900307");
    EXPECT_EQ(t->validTo, "20300101");
}

// One card written out byte by byte from the record's layout (not from the
// code's offsets): every reader of the record must find each field where the
// layout puts it. Birth month 06 and day 15 differ, so a swap shows.
const char* const kFixtureHex =
    // 0-29: name "王小明", 12 blanks
    "8B730F5C0E66200020002000200020002000200020002000200020002000"
    // 30-31: sex code "1"
    "3100"
    // 32-35: nation code "05"
    "30003500"
    // 36-43: birth year "1987"
    "3100390038003700"
    // 44-47: birth month "06"
    "30003600"
    // 48-51: birth day "15"
    "31003500"
    // 52-121: address "新疆乌鲁木齐市天山区8号", 23 blanks
    "B06586754C4E819C2867509F025E2959715C3A533800F7532000200020002000"
    "2000200020002000200020002000200020002000200020002000200020002000"
    "200020002000"
    // 122-157: ID number "65010219870615002X"
    "3600350030003100300032003100390038003700300036003100350030003000"
    "32005800"
    // 158-187: issuing authority "乌鲁木齐市公安局", 7 blanks
    "4C4E819C2867509F025E6C51895B405C2000200020002000200020002000"
    // 188-203: valid-from "20150620"
    "32003000310035003000360032003000"
    // 204-219: valid-to "20350620"
    "32003000330035003000360032003000"
    // 220-255: reserved, blanks
    "2000200020002000200020002000200020002000200020002000200020002000"
    "20002000";

// Turns each pair of hex digits into one byte. The bound i + 1 leaves out an unpaired last digit,
// so a missing digit in the fixture shows up as a wrong size in the test that uses it.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(RecordsId2Txt, HandWrittenCardFixture) {
    const Bytes fixture = fromHex(kFixtureHex);
    ASSERT_EQ(fixture.size(), kId2TxtSize);
    Id2Txt fields{.name = "王小明", .sexCode = "1", .nationCode = "05", .birthYear = "1987",
                  .birthMonth = "06", .birthDay = "15", .address = "新疆乌鲁木齐市天山区8号",
                  .idNumber = "65010219870615002X", .authority = "乌鲁木齐市公安局",
                  .validFrom = "20150620", .validTo = "20350620"};
    // Compares whole records, so this also covers the padding, the reserved area and the high byte
    // of each character, which the offset test doesn't look at.
    EXPECT_EQ(buildId2Txt(fields), fixture) << "the builder lays the fields out as the fixture does";

    const auto t = parseId2Txt(fixture);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "王小明" + blanks(12));
    EXPECT_EQ(t->sexCode, "1");
    EXPECT_EQ(t->nationCode, "05");
    EXPECT_EQ(t->birthYear, "1987");
    EXPECT_EQ(t->birthMonth, "06");
    EXPECT_EQ(t->birthDay, "15");
    EXPECT_EQ(t->address, "新疆乌鲁木齐市天山区8号" + blanks(23));
    EXPECT_EQ(t->idNumber, "65010219870615002X");
    EXPECT_EQ(t->authority, "乌鲁木齐市公安局" + blanks(7));
    EXPECT_EQ(t->validFrom, "20150620");
    EXPECT_EQ(t->validTo, "20350620");

    Id2Info info;
    // createId2Dictionary gives nothing unless this flag is set, so an image filled by hand has to
    // set it as well as copy the text.
    info.decoded = true;
    std::copy(fixture.begin(), fixture.end(), info.text.begin());
    const auto d = createId2Dictionary(info);
    ASSERT_TRUE(d);
    // This dictionary keeps the padding blanks and the raw nation code "05", but turns the sex
    // code into text and joins the two validity dates with a hyphen.
    EXPECT_EQ(*d, (TextDictionary{
                      {"name", "王小明" + blanks(12)},
                      {"sex", "男"},
                      {"address", "新疆乌鲁木齐市天山区8号" + blanks(23)},
                      {"idCardNo", "65010219870615002X"},
                      {"authority", "乌鲁木齐市公安局" + blanks(7)},
                      {"validate", "20150620-20350620"},
                      {"birth", "19870615"},
                      {"nation", "05"},
                      {"getIdCardInfoStatus", "0"},
                  }));

    const auto dc = createDcCardTextDictionary(fixture);
    ASSERT_TRUE(dc);
    // The same record read for the other dictionary: different keys, padding trimmed, nation given
    // by name, and the validity dates kept as two entries.
    EXPECT_EQ(*dc, (TextDictionary{
                       {"Name", "王小明"},
                       {"Sex", "男"},
                       {"Nation", "维吾尔族"},
                       {"Born", "19870615"},
                       {"Address", "新疆乌鲁木齐市天山区8号"},
                       {"CardNo", "65010219870615002X"},
                       {"IssuedAt", "乌鲁木齐市公安局"},
                       {"EffectedDate", "20150620"},
                       {"ExpiredDate", "20350620"},
                   }));
}

TEST(RecordsId2Txt, ShortRecordIsAnErrorNotAnOverRead) {
    const Bytes rec = buildId2Txt(sampleCard());
    // 219 is one byte short of the end of the last date field and 255 one byte short of the
    // record. Parsing needs the full 256 bytes even though the tail is only reserved blanks.
    for (std::size_t n : {0u, 1u, 219u, 255u}) {
        EXPECT_FALSE(parseId2Txt(ByteSpan(rec).first(n))) << n;
    }
    // Reading a single field needs only the bytes up to that field's end. The valid-to date takes
    // bytes 204 to 219, so 218 bytes are too few and 220 are enough, without the reserved tail.
    EXPECT_FALSE(readId2TxtField(ByteSpan(rec).first(218), id2txt::kValidTo));
    EXPECT_TRUE(readId2TxtField(ByteSpan(rec).first(220), id2txt::kValidTo));
    EXPECT_FALSE(readId2TxtField(rec, Id2TxtField{300, 2}));
    // 250 + SIZE_MAX wraps round to 249, which looks like an end inside the record. The bounds
    // check therefore can't rest on the plain sum of offset and size.
    EXPECT_FALSE(readId2TxtField(rec, Id2TxtField{250, SIZE_MAX}));
}

TEST(RecordsId2Txt, BuildCutsLongTextWithoutSplittingASurrogatePair) {
    Id2Txt t = sampleCard();
    t.name = std::string(14, 'a') + "\xF0\xA0\x80\x80";  // 14 units + a pair = 16 > 15
    const Bytes rec = buildId2Txt(t);
    const auto parsed = parseId2Txt(rec);
    // Only one unit was left for a pair that needs two, so the whole pair is dropped and the 15th
    // position is filled with a blank. Keeping the first half would decode as U+FFFD.
    EXPECT_EQ(parsed->name, std::string(14, 'a') + " ");
}

// The three styles agree on codes 1 and 2 and differ on the rest: SerialGatt gives "其他", Dc gives
// "未知", and Sr gives the same text as for code 2. The styles can't be swapped for one another.
TEST(RecordsId2Txt, SexTextsOfTheThreeFamilies) {
    struct Case {
        const char* code;
        const char* serialGatt;
        const char* dc;
        const char* sr;
    } cases[] = {
        {"1", "男", "男", "男"}, {"2", "女", "女", "女"}, {"9", "其他", "未知", "女"}, {" ", "其他", "未知", "女"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sexText(c.code, SexStyle::SerialGatt), c.serialGatt) << c.code;
        EXPECT_EQ(sexText(c.code, SexStyle::Dc), c.dc) << c.code;
        EXPECT_EQ(sexText(c.code, SexStyle::Sr), c.sr) << c.code;
    }
}

Bytes portraitBytes() {
    Bytes p(kPortraitRecordSize);
    // Because 7 is odd, the pattern takes 256 different values before it repeats, so data moved by
    // a byte or a few doesn't compare equal. The fixed bytes below overwrite it at the start, and
    // later tests look for the leading 0x57.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    p[0] = 0x57;
    p[1] = 0x4C;
    p[2] = 0x66;
    p[6] = 0x32;
    return p;
}

TEST(RecordsSecurityModule, XorCheckByte) {
    const std::uint8_t b[] = {0x01, 0x02, 0x03};
    // 1 ^ 2 is 3, and 3 ^ 3 is 0, so data followed by its own check byte XORs to zero. A zero or
    // negative count reads nothing and gives 0.
    EXPECT_EQ(xorCheckByte(b, 3), 0x00);
    EXPECT_EQ(xorCheckByte(b, 2), 0x03);
    EXPECT_EQ(xorCheckByte(b, 0), 0x00);
    EXPECT_EQ(xorCheckByte(b, -4), 0x00);
    EXPECT_EQ(xorCheckByte(ByteSpan{}), 0x00);
}

TEST(RecordsSecurityModule, CardReadRoundTrip) {
    const Bytes txt = buildId2Txt(sampleCard());
    const Bytes photo = portraitBytes();
    const Bytes r = buildSecurityModuleResponse(txt, photo);
    // Layout: 5 preamble bytes, a 2-byte length N, then N bytes. N is 3 status bytes + 2 + 2
    // length bytes + 256 text + 1024 photo + 1 check byte = 1288, so the response has 7 + 1288 =
    // 1295 bytes.
    ASSERT_EQ(r.size(), kSecurityModuleCardReadSize);
    EXPECT_EQ(r[5], 0x05);  // 1288 big-endian
    EXPECT_EQ(r[6], 0x08);
    EXPECT_TRUE(securityModuleCheckByteOk(r));
    const auto p = parseSecurityModuleResponse(r);
    ASSERT_EQ(p.error, SecurityModuleError::None) << describe(p.error);
    EXPECT_EQ(p.response->text, txt);
    EXPECT_EQ(p.response->photo, photo);
    EXPECT_EQ(p.response->length, 1288);
}

TEST(RecordsSecurityModule, NoCardResponseHasElevenBytes) {
    const Bytes r = buildNoCardSecurityModuleResponse();
    ASSERT_EQ(r.size(), kSecurityModuleNoCardSize);
    EXPECT_TRUE(securityModuleCheckByteOk(r));
    // The response is well formed and its check byte fits, yet it carries no card data. The parser
    // reports that as its own error, and the Id2Info conversion gives nothing at either check
    // level.
    EXPECT_EQ(parseSecurityModuleResponse(r).error, SecurityModuleError::NoCard);
    EXPECT_FALSE(id2InfoFromSecurityModuleResponse(r, ResponseCheck::SerialGatt));
    EXPECT_FALSE(id2InfoFromSecurityModuleResponse(r, ResponseCheck::Full));
}

// Each case damages a good response; `refix` recomputes the check byte so
// that the targeted field, not the checksum, is what the parser must catch.
TEST(RecordsSecurityModule, DamagedResponsesAreRejected) {
    const Bytes good = buildSecurityModuleResponse(buildId2Txt(sampleCard()), portraitBytes());
    // Stores a value high byte first, the order of the response's length fields. The check byte is
    // left stale, so callers that target a later check must call refix afterwards.
    auto setBe16 = [](Bytes& r, std::size_t at, unsigned v) {
        r[at] = static_cast<std::uint8_t>(v >> 8);
        r[at + 1] = static_cast<std::uint8_t>(v);
    };
    // Recomputes the check byte over the length field and the data, n + 1 bytes from offset 5, and
    // stores it at 6 + n. For n = 1288 that covers 5 to 1293 and writes 1294. With n = 0 the
    // target would be the length field's own low byte, so that case is left alone. The response
    // must hold at least 7 bytes, because the length is read first.
    auto refix = [](Bytes& r) {
        const std::size_t n = (r[5] << 8) | r[6];
        if (r.size() >= 7 + n && n > 0) r[6 + n] = xorCheckByte(ByteSpan(r).subspan(5, n + 1));
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        SecurityModuleError expected;
    };
    // The rows without refix also show the order of the checks: a response cut by a byte has no
    // fitting check byte left, yet must report TooShort. The bad preamble needs no refix, since
    // the check byte covers only bytes from offset 5 on. 257 and 1025 are one above the largest
    // text and photo lengths.
    const Case cases[] = {
        {"flipped text byte", [](Bytes& r) { r[100] ^= 0x01; }, SecurityModuleError::BadCheckByte},
        {"flipped photo byte", [](Bytes& r) { r[1000] ^= 0x80; }, SecurityModuleError::BadCheckByte},
        {"flipped check byte", [](Bytes& r) { r.back() ^= 0xFF; }, SecurityModuleError::BadCheckByte},
        {"cut by one byte", [](Bytes& r) { r.pop_back(); }, SecurityModuleError::TooShort},
        {"cut to header", [](Bytes& r) { r.resize(6); }, SecurityModuleError::TooShort},
        {"length beyond data", [&](Bytes& r) { setBe16(r, 5, 0xFFFF); }, SecurityModuleError::TooShort},
        {"bad preamble", [](Bytes& r) { r[3] = 0x95; }, SecurityModuleError::BadPreamble},
        {"bad status", [&](Bytes& r) { r[9] = 0x91; refix(r); }, SecurityModuleError::BadStatus},
        {"text length 0", [&](Bytes& r) { setBe16(r, 10, 0); refix(r); }, SecurityModuleError::BadTextLength},
        {"text length 257", [&](Bytes& r) { setBe16(r, 10, 257); refix(r); }, SecurityModuleError::BadTextLength},
        {"photo length 1025", [&](Bytes& r) { setBe16(r, 12, 1025); refix(r); }, SecurityModuleError::BadPhotoLength},
        {"length 0", [&](Bytes& r) { setBe16(r, 5, 0); r.resize(7); }, SecurityModuleError::BadLength},
        // N says 20 bytes follow but the lengths announce 256 + 1024: the
        // fields would run past the check byte.
        {"length too small for its fields",
         [&](Bytes& r) { setBe16(r, 5, 20); r.resize(7 + 20); refix(r); }, SecurityModuleError::BadLength},
    };
    for (const auto& c : cases) {
        // Starts from a fresh copy, so that damage from one case doesn't reach the next.
        Bytes r = good;
        c.damage(r);
        const auto p = parseSecurityModuleResponse(r);
        EXPECT_EQ(p.error, c.expected) << c.what << ": " << describe(p.error);
        EXPECT_FALSE(p.response) << c.what;
        EXPECT_FALSE(id2InfoFromSecurityModuleResponse(r, ResponseCheck::Full)) << c.what;
    }
}

TEST(RecordsSecurityModule, ShorterLengthsTakeOnlyTheirBytes) {
    Bytes r = buildSecurityModuleResponse(buildId2Txt(sampleCard()), portraitBytes());
    r[10] = 0;
    r[11] = 30;  // text length 30
    r[12] = 0;
    r[13] = 10;  // photo length 10
    // N is unchanged at 1288, so the check byte still covers 1289 bytes from offset 5 and stays at
    // the very end.
    r.back() = xorCheckByte(ByteSpan(r).subspan(5, 1289));
    const auto p = parseSecurityModuleResponse(r);
    ASSERT_EQ(p.error, SecurityModuleError::None);
    EXPECT_EQ(p.response->text.size(), 30u);
    const Bytes photo = portraitBytes();
    // The photo still begins at offset 270, behind the full 256-byte text area, and not straight
    // after the 30 text bytes. Only the number of bytes taken follows the length fields.
    EXPECT_EQ(p.response->photo, Bytes(photo.begin(), photo.begin() + 10));
}

TEST(RecordsId2Info, FromResponsePortraitFieldStartsWithLastTextByte) {
    const Bytes txt = buildId2Txt(sampleCard());
    const Bytes photo = portraitBytes();
    const Bytes r = buildSecurityModuleResponse(txt, photo);
    for (auto check : {ResponseCheck::SerialGatt, ResponseCheck::Full}) {
        const auto info = id2InfoFromSecurityModuleResponse(r, check);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->decoded);
        EXPECT_FALSE(info->secondFlag);
        EXPECT_TRUE(std::equal(txt.begin(), txt.end(), info->text.begin()));
        // The portrait field is read from offset 269, one byte before the photo at 270. It holds
        // the last text byte and then the first 1023 photo bytes; the photo's last byte doesn't
        // fit. Code that uses the field must allow for this shift.
        EXPECT_EQ(info->portrait[0], txt.back());
        EXPECT_TRUE(std::equal(photo.begin(), photo.begin() + 1023, info->portrait.begin() + 1));
        EXPECT_EQ(info->portrait[1], 0x57);  // the record's "W" at the field's second byte
        EXPECT_TRUE(std::all_of(info->further.begin(), info->further.end(), [](auto b) { return b == 0; }));
    }
}

TEST(RecordsId2Info, SerialGattCheckIsLenientButNeverOverReads) {
    Bytes r = buildSecurityModuleResponse(buildId2Txt(sampleCard()), portraitBytes());
    r[500] ^= 0x40;  // check byte no longer matches
    // The SerialGatt level does not compare the check byte, while Full does. The two copies below
    // inherit this mismatch, so their rejection comes from the status or preamble byte alone.
    EXPECT_TRUE(id2InfoFromSecurityModuleResponse(r, ResponseCheck::SerialGatt));
    EXPECT_FALSE(id2InfoFromSecurityModuleResponse(r, ResponseCheck::Full));
    Bytes wrongStatus = r;
    wrongStatus[9] = 0x80;
    EXPECT_FALSE(id2InfoFromSecurityModuleResponse(wrongStatus, ResponseCheck::SerialGatt));
    Bytes wrongLead = r;
    wrongLead[1] = 0xAB;
    EXPECT_FALSE(id2InfoFromSecurityModuleResponse(wrongLead, ResponseCheck::SerialGatt));
    // The response must hold the whole portrait field (up to offset 1292).
    EXPECT_FALSE(id2InfoFromSecurityModuleResponse(ByteSpan(r).first(1292), ResponseCheck::SerialGatt));
    // 269 + 1024 = 1293 bytes are enough at this level, so the last photo byte and the check byte
    // may be absent.
    EXPECT_TRUE(id2InfoFromSecurityModuleResponse(ByteSpan(r).first(1293), ResponseCheck::SerialGatt));
}

TEST(RecordsId2Info, BytesLayoutRoundTrip) {
    auto info = *id2InfoFromSecurityModuleResponse(buildSecurityModuleResponse(buildId2Txt(sampleCard()), portraitBytes()));
    // The conversion leaves this area zero, so without a marker a wrong position for it would go
    // unnoticed.
    info.further[5] = 9;
    const auto bytes = info.toBytes();
    // One flag byte, 256 text bytes, 1024 portrait bytes, a second flag byte at 1281, and 1024
    // further bytes from 1282 add up to 2306.
    ASSERT_EQ(bytes.size(), 2306u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1 + 256], info.portrait[0]);
    EXPECT_EQ(bytes[1 + 256 + 1024], 0);
    EXPECT_EQ(bytes[1 + 256 + 1024 + 1 + 5], 9);
    const auto back = Id2Info::fromBytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toBytes(), bytes);
    EXPECT_FALSE(Id2Info::fromBytes(ByteSpan(bytes).first(2305)));
}

TEST(RecordsId2Info, Id2DictionaryKeepsBlanksAndCodes) {
    Id2Info info;
    const Bytes txt = buildId2Txt(sampleCard());
    std::copy(txt.begin(), txt.end(), info.text.begin());
    // The text is already in place here, so only the clear flag can be the reason for the empty
    // result.
    EXPECT_FALSE(createId2Dictionary(info)) << "decoded flag clear gives no dictionary";
    info.decoded = true;
    const auto d = createId2Dictionary(info);
    ASSERT_TRUE(d);
    const TextDictionary expected = {
        {"name", "张三" + blanks(13)},
        {"sex", "男"},
        {"address", "北京市东城区某街道1号" + blanks(24)},
        {"idCardNo", "11010119900307123X"},
        {"authority", "北京市公安局东城分局" + blanks(5)},
        {"validate", "20100101-20300101"},
        {"birth", "19900307"},
        {"nation", "01"},
        {"getIdCardInfoStatus", "0"},
    };
    EXPECT_EQ(*d, expected);
    EXPECT_EQ(d->at("validate").size(), 17u);
    // The failure form has just the status key, so callers must look at the status before reading
    // card fields.
    EXPECT_EQ(id2FailureDictionary(), (TextDictionary{{"getIdCardInfoStatus", "-1"}}));
}

TEST(RecordsId2Info, Id2DictionaryOfACardWithoutEndDateStillHas17Characters) {
    Id2Txt t = sampleCard();
    t.validTo = "长期";
    t.sexCode = "0";
    Id2Info info;
    info.decoded = true;
    const Bytes txt = buildId2Txt(t);
    std::copy(txt.begin(), txt.end(), info.text.begin());
    const auto d = createId2Dictionary(info);
    // An end date given as words fills 2 of its 8 positions and keeps 6 blanks, so the text is
    // still 8 + 1 + 8 characters. That holds for code points only: in UTF-8 the two Chinese
    // characters take three bytes each, which makes 21 bytes.
    EXPECT_EQ(d->at("validate"), "20100101-长期" + blanks(6));
    EXPECT_EQ(codePointCount(d->at("validate")), 17u);
    EXPECT_EQ(d->at("sex"), "其他");
}

TEST(RecordsCardText, DcDictionaryTrimsAndNamesTheNation) {
    Id2Txt t = sampleCard();
    t.name = " 王 五";
    t.sexCode = "3";
    t.nationCode = "57";
    const auto d = createDcCardTextDictionary(buildId2Txt(t));
    ASSERT_TRUE(d);
    // Only the outer blanks go; the one inside the name stays.
    EXPECT_EQ(d->at("Name"), "王 五");
    EXPECT_EQ(d->at("Sex"), "未知");
    EXPECT_EQ(d->at("Nation"), "其他");
    EXPECT_EQ(d->at("Address"), "北京市东城区某街道1号");
    EXPECT_EQ(d->at("IssuedAt"), "北京市公安局东城分局");
    EXPECT_EQ(d->at("Born"), "19900307");
    EXPECT_EQ(d->at("CardNo"), "11010119900307123X");
    EXPECT_EQ(d->at("EffectedDate"), "20100101");
    EXPECT_EQ(d->at("ExpiredDate"), "20300101");
    EXPECT_EQ(d->size(), 9u);
    // The span points into a temporary record, which lives until the end of this full expression.
    // Keeping the span in a variable would leave it dangling.
    EXPECT_FALSE(createDcCardTextDictionary(ByteSpan(buildId2Txt(t)).first(100)));
}

}  // namespace
}  // namespace records
