/*
 * Converts card text between UTF-16LE and UTF-8, and trims, counts and joins it, with no shared
 * state. Encoding, counting and white-space trimming walk UTF-8 through one strict decoder, which
 * advances at least one byte per call, so their loops end on malformed input too. Decoding from
 * UTF-16 pairs surrogates itself before it calls the UTF-8 writer. The blank helpers and the
 * record string work on raw bytes and check no encoding.
 */
#include "records/text.h"

namespace records {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Does not check cp: callers must replace surrogates first and stay at or below U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+4E2D gives E4 B8 AD: its top 4 bits are 4, the middle 6 are 0x38 and the low 6 are
        // 0x2D.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Reads one code point from UTF-8 at text[i], advancing i. Malformed input
// (bad lead, missing continuation, overlong form, surrogate, > U+10FFFF)
// yields U+FFFD and consumes one byte.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    // Smallest value that needs this sequence length. It exposes overlong forms: C0 A0 decodes to
    // 0x20, below 0x80, and is rejected.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // The sequence needs extra + 1 bytes from i. Text ending in E4 B8 has 2 left and extra is 2,
    // so E4 is replaced, and B8 is then replaced as a bad lead.
    if (text.size() - i <= static_cast<std::size_t>(extra)) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skipping only the lead keeps the byte that broke the sequence: in E4 41 42, the
            // letters A and B still come through.
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += extra + 1;
    return cp;
}

bool isWhitespaceOrNewline(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf16leToUtf8(ByteSpan bytes) {
    std::string out;
    // A two-byte unit grows to at most three UTF-8 bytes; a surrogate pair stays at four.
    out.reserve(bytes.size() * 3 / 2);
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t k) -> char16_t {
        return static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unitAt(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 < units) {
                const char16_t low = unitAt(k + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++k
                    // skips the low half, which would otherwise be replaced as unpaired.
                    appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    ++k;
                    continue;
                }
            }
            // Only the high surrogate is consumed, so the unit after it is still decoded in its
            // own right.
            appendUtf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    if (bytes.size() % 2 != 0) appendUtf8(out, kReplacement);
    return out;
}

Bytes utf8ToUtf16le(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 2);
    auto put = [&](char16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = nextCodePoint(text, i);
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            put(static_cast<char16_t>(0xD800 + (v >> 10)));
            put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            // The cast loses nothing: cp is below 0x10000 here, and the decoder never returns a
            // surrogate.
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::size_t codePointCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) nextCodePoint(text, i);
    return n;
}

std::string trimBlanks(std::string_view text) {
    // A byte search is enough, since 0x20 never occurs inside a multi-byte UTF-8 character.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    // begin == text.size() means that no visible character was found yet; a real start is always
    // smaller. For U+3000, A, blank (5 bytes), begin becomes 3 and end 4. Malformed bytes count as
    // visible and are kept unchanged.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = nextCodePoint(text, i);
        if (!isWhitespaceOrNewline(cp)) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin == text.size()) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string removeBlanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ') out.push_back(c);
    return out;
}

std::string idRecordString(const IdRecordFields& f) {
    std::string out = f.name;
    // Each of these eight fields adds its bar even when empty, so field positions stay fixed.
    for (const std::string* s : {&f.idNumber, &f.address, &f.sex, &f.validFrom, &f.validTo, &f.nation,
                                 &f.birth, &f.authority}) {
        out.push_back('|');
        out += *s;
    }
    return out;
}

}  // namespace records
