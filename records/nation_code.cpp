/*
 * Maps a nation code given as text to the nation's name: the text is read as a saturating integer,
 * which then picks a table entry or the fallback.
 */
#include "records/nation_code.h"

#include <array>
#include <climits>

namespace records {
namespace {

// The order is the code: entry 0 is code 1, so moving an entry changes what cards decode to.
constexpr std::array<std::string_view, 56> kNames = {
    "汉族",     "蒙古族",   "回族",     "藏族",     "维吾尔族", "苗族",     "彝族",     "壮族",
    "布依族",   "朝鲜族",   "满族",     "侗族",     "瑶族",     "白族",     "土家族",   "哈尼族",
    "哈萨克族", "傣族",     "黎族",     "傈僳族",   "佤族",     "畲族",     "高山族",   "拉祜族",
    "水族",     "东乡族",   "纳西族",   "景颇族",   "柯尔克孜族", "土族",   "达斡尔族", "仫佬族",
    "羌族",     "布朗族",   "撒拉族",   "毛难族",   "仡佬族",   "锡伯族",   "阿昌族",   "普米族",
    "塔吉克族", "怒族",     "乌孜别克族", "俄罗斯族", "鄂温克族", "崩龙族", "保安族",   "裕固族",
    "京族",     "塔塔尔族", "独龙族",   "鄂伦春族", "赫哲族",   "门巴族",   "珞巴族",   "基诺族",
};

constexpr std::string_view kOther = "其他";

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view nationName(long code) {
    if (code < 1 || code > static_cast<long>(kNames.size())) return kOther;
    return kNames[static_cast<std::size_t>(code - 1)];
}

int nationCodeValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at each digit keeps the next multiplication within long long however long the
        // text is. The cap is one above INT_MAX so that "-2147483648" can still reach INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Characters after the digits are ignored, so "5x" gives 维吾尔族.
std::string GetNationalFromCode(std::string_view code) { return std::string(nationName(nationCodeValue(code))); }

}  // namespace records
