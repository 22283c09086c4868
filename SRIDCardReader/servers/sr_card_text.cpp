/*
 * Cuts the card's fixed-width text into named fields. The text is first turned into UTF-16 units,
 * since the field positions count units and a Chinese character takes three bytes in UTF-8. Each
 * field is then converted back to UTF-8, with sex and nation codes replaced by their names.
 */
#include "SRIDCardReader/servers/sr_card_text.h"

#include <array>

#include "records/text.h"

namespace sr {

namespace {

// The index is the nation code: 1 is the first name, 57 the last, and 0 gives empty text.
constexpr std::array<const char*, 58> kNations = {
    "",         "汉族",     "蒙古族",   "回族",     "藏族",     "维吾尔族", "苗族",
    "彝族",     "壮族",     "布依族",   "朝鲜族",   "满族",     "侗族",     "瑶族",
    "白族",     "土家族",   "哈尼族",   "哈萨克族", "傣族",     "黎族",     "傈僳族",
    "佤族",     "畲族",     "高山族",   "拉祜族",   "水族",     "东乡族",   "纳西族",
    "景颇族",   "柯尔克孜族", "土族",   "达斡尔族", "仫佬族",   "羌族",     "布朗族",
    "撒拉族",   "毛南族",   "仡佬族",   "锡伯族",   "阿昌族",   "普米族",   "塔吉克族",
    "怒族",     "乌孜别克族", "俄罗斯族", "鄂温克族", "德昂族", "保安族",   "裕固族",
    "京族",     "塔塔尔族", "独龙族",   "鄂伦春族", "赫哲族",   "门巴族",   "珞巴族",
    "基诺族",   "其它",
};

// UTF-16 code units of UTF-8 text.
std::u16string unitsOf(std::string_view text) {
  const auto le = records::utf8ToUtf16le(text);
  std::u16string u;
  u.reserve(le.size() / 2);
  for (std::size_t i = 0; i + 1 < le.size(); i += 2)
    u.push_back(static_cast<char16_t>(le[i] | (le[i + 1] << 8)));
  return u;
}

std::string textOf(const std::u16string& units, std::size_t from, std::size_t to) {
  // A short text is no error: a field past its end is empty and one that straddles it is cut.
  if (from >= units.size()) return {};
  to = std::min(to, units.size());
  records::Bytes le;
  for (std::size_t i = from; i < to; ++i) {
    le.push_back(static_cast<std::uint8_t>(units[i] & 0xFF));
    le.push_back(static_cast<std::uint8_t>(units[i] >> 8));
  }
  return records::utf16leToUtf8(le);
}

// The integer value of a text as the platform reads it: blanks, an optional
// sign, then digits; 0 without digits.
long long integerValue(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Stopping once v reaches 1000000000 keeps it to ten digits, so it cannot overflow.
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000000000LL) v = v * 10 + (s[i++] - '0');
  return negative ? -v : v;
}

}  // namespace

std::string srNationName(long long code) {
  // Codes below 0 or from 58 up get the foreign-nationality text.
  if (code < 0 || code >= static_cast<long long>(kNations.size())) return "外国国籍";
  return kNations[static_cast<std::size_t>(code)];
}

records::TextDictionary srCardTextDictionary(std::string_view text) {
  const std::u16string u = unitsOf(text);
  records::TextDictionary d;
  d[records::cardkey::kName] = records::removeBlanks(textOf(u, 0, 15));
  // Anything but "1", a missing unit included, gives the second value.
  d[records::cardkey::kSex] = textOf(u, 15, 16) == "1" ? "男" : "女";
  d[records::cardkey::kNation] = srNationName(integerValue(textOf(u, 16, 18)));
  d[records::cardkey::kBorn] = textOf(u, 18, 26);
  d[records::cardkey::kAddress] = records::removeBlanks(textOf(u, 26, 61));
  d[records::cardkey::kCardNo] = textOf(u, 61, 79);
  d[records::cardkey::kIssuedAt] = records::removeBlanks(textOf(u, 79, 94));
  d[records::cardkey::kEffectedDate] = textOf(u, 94, 102);
  d[records::cardkey::kExpiredDate] = textOf(u, 102, 110);
  // Counted from the end: the last 32 units, or the whole text when it is shorter. In a text under
  // 142 units this overlaps the fields above.
  d["Dn"] = textOf(u, u.size() >= 32 ? u.size() - 32 : 0, u.size());
  return d;
}

}  // namespace sr
