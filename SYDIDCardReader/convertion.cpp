/*
 * Converts between bytes and text and reshapes strings, without keeping state apart from a
 * constant digit table. Functions that count, drop or place characters first cut the text with one
 * shared helper, so a multi-byte UTF-8 character is never split; the others work on bytes. Input
 * that cannot be converted gives an empty optional, whereas the formatting functions hand back the
 * text unchanged when there is nothing to apply.
 */
#include "SYDIDCardReader/convertion.h"

#include <algorithm>
#include <array>

#include "platform/crypto.h"

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text cut into its characters (code points; a stray byte of broken
// UTF-8 counts as one character).
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xE4 >> 4 is 14, so three bytes. A continuation
    // byte or an invalid lead byte counts as one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text falls back to single bytes, which also keeps the
    // loop below within the text.
    if (i + n > text.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

namespace NSDataConvertion {

std::string hexStr(std::span<const std::uint8_t> data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  for (std::uint8_t b : data) {
    *o++ = digits[b >> 4];
    *o++ = digits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> md5Data(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  auto d = platform::crypto::md5(data);
  return std::vector<std::uint8_t>(d.begin(), d.end());
}

}  // namespace NSDataConvertion

namespace NSStringConvertion {

std::optional<std::vector<std::uint8_t>> hexData(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  // Digit values by character, 0xFF for a non-digit: a table look-up per
  // character, the bad-character test once per byte.
  static const std::array<std::uint8_t, 256> values = [] {
    std::array<std::uint8_t, 256> v{};
    for (int c = 0; c < 256; ++c) {
      const int d = hexValue(static_cast<unsigned char>(c));
      v[static_cast<std::size_t>(c)] = d < 0 ? 0xFF : static_cast<std::uint8_t>(d);
    }
    return v;
  }();
  std::vector<std::uint8_t> out(text.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::uint8_t hi = values[in[2 * k]], lo = values[in[2 * k + 1]];
    // Digit values fit in the low four bits and the non-digit mark 0xFF does not, so one test
    // covers both characters. "7F" gives 7 and 15, which join to 127.
    if ((hi | lo) & 0xF0) return std::nullopt;
    out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string md5String(const std::string& text) {
  // An empty text has no digest (md5Data gives nothing): the result is empty.
  auto d = NSDataConvertion::md5Data(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return d ? NSDataConvertion::hexStr(*d) : std::string();
}

// Nine bytes grow to 16; a length already divisible by 8, zero included, stays as it is.
std::vector<std::uint8_t> utf8DataPadding(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  if (out.size() % 8 != 0) out.resize((out.size() + 7) / 8 * 8, 0);
  return out;
}

// The bounds b < e and e > b let a text of blanks alone shrink to an empty result. Line breaks are
// not removed.
std::string trimString(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Compares whole characters, so removing one multi-byte character cannot damage another that
// shares some of its bytes.
std::string trimSpecifity(const std::string& text, const std::string& chars) {
  const auto set = characters(chars);
  std::string out;
  for (const auto& c : characters(text))
    if (std::find(set.begin(), set.end(), c) == set.end()) out += c;
  return out;
}

std::string insertStringSpace(const std::string& text, const std::string& separator,
                              std::int64_t count) {
  if (count <= 0) return text;
  const auto cs = characters(text);
  std::string out;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // With a count of 3, "1234567" and a space give "123 456 7". Separators go in before a
    // character, so "123456" gets none at its end.
    if (i > 0 && i % static_cast<std::size_t>(count) == 0) out += separator;
    out += cs[i];
  }
  return out;
}

// Under "XXXX-XXXX", "12345678" becomes "1234-5678" and "12345" becomes "1234-5". "1234" stays
// without the dash, because the loop stops as soon as the text is used up.
std::string formatWithFormatString(const std::string& text, const std::string& format) {
  if (text.empty() || format.empty()) return text;
  const auto cs = characters(text);
  const auto fs = characters(format);
  std::string out;
  std::size_t t = 0;
  for (const auto& f : fs) {
    if (t >= cs.size()) break;
    if (f == "X") out += cs[t++];
    else out += f;
  }
  for (; t < cs.size(); ++t) out += cs[t];
  return out;
}

// The first character of each group is skipped unchecked. "%4F" gives 4 * 16 + 15 = 79; reading
// stops at the first non-digit, so "%4G" gives 4 and "%G4" gives 0. An empty text gives an empty
// buffer, not nothing.
std::optional<std::vector<std::uint8_t>> networkDataToNSData(const std::string& text) {
  const auto cs = characters(text);
  if (cs.size() % 3 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < cs.size(); i += 3) {
    // Leading hexadecimal digits of the pair, as a scanner reads them.
    int v = 0;
    for (std::size_t k = 1; k <= 2; ++k) {
      const int d = cs[i + k].size() == 1 ? hexValue(static_cast<unsigned char>(cs[i + k][0])) : -1;
      if (d < 0) break;
      v = v * 16 + d;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Gives one piece more than there are matches, empty pieces included: "a,b,," cut at "," yields
// "a", "b" and two empty texts. The search resumes after each match, so matches do not overlap.
std::optional<std::vector<std::string>> splitStrByKey(const std::string& text, const std::string& key) {
  if (text.empty() || key.empty()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(key, start);
    if (at == std::string::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + key.size();
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace NSStringConvertion
