/*
 * Builds the data bytes of the SIM requests and turns reader replies into an Outcome, which tells
 * the caller whether to change its handshake flag, pass on a result or end with an error.
 * parseReply picks a parser by module and function; the parsers share no state and answer through
 * failure and notifyWith, so an outcome carries a result or an error, not both.
 * IdCardInformation::description renders the fields of a card as text.
 */
#include "SYDIDCardReader/dc_replies.h"

#include "platform/log.h"
#include <algorithm>

#include "records/nation_code.h"
#include "records/security_module_response.h"
#include "records/text.h"

namespace dcreply {

DCError makeError(const char* text, int code) { return DCError{code, text}; }

Bytes handshakeData() { return Bytes{0x53}; }
Bytes checkSimData() { return Bytes{0x00}; }

// The length and the text are written twice in a row: "46000" becomes 05 "46000" 05 "46000", the
// 12 bytes that the reserve counts.
std::optional<Bytes> writeImsiData(std::string_view imsi) {
  if (imsi.size() > 0xFF) return std::nullopt;
  Bytes out;
  out.reserve(2 + 2 * imsi.size());
  for (int i = 0; i < 2; ++i) {
    out.push_back(static_cast<std::uint8_t>(imsi.size()));
    out.insert(out.end(), imsi.begin(), imsi.end());
  }
  return out;
}

std::optional<Bytes> writeSmsData(std::string_view number) {
  if (number.size() > 0xFFFF) return std::nullopt;
  Bytes out;
  out.reserve(2 + number.size());
  out.push_back(static_cast<std::uint8_t>(number.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(number.size() >> 8));
  out.insert(out.end(), number.begin(), number.end());
  return out;
}

namespace {

// notify stays false here, so a failure reaches the caller as an error alone. The handshake flag
// is left as it is unless the parser asks for Clear.
Outcome failure(const char* text, int code, Outcome::Handshake hs = Outcome::Handshake::Keep) {
  Outcome o;
  o.handshake = hs;
  o.error = makeError(text, code);
  return o;
}

Outcome notifyWith(DCResult r) {
  Outcome o;
  o.notify = true;
  o.result = std::move(r);
  return o;
}

}  // namespace

Outcome recvHandShake(ByteSpan p) {
  if (p.empty() || p[0] != 0) return failure(kHandshakeFailed, -200, Outcome::Handshake::Clear);
  Outcome o = notifyWith(std::monostate{});
  o.handshake = Outcome::Handshake::Set;
  return o;
}

Outcome recvReadICCID(ByteSpan p) {
  if (p.empty() || p[0] != 0) return failure(kIccidFailed, -200);
  // An ICCID reply without its length byte, with length 0 or with a length
  // past the payload carries no ICCID: a failed read.
  if (p.size() < 2) return failure(kIccidFailed, -200);
  const std::size_t n = p[1];
  if (n == 0 || 2 + n > p.size()) return failure(kIccidFailed, -200);
  return notifyWith(std::string(reinterpret_cast<const char*>(p.data() + 2), n));
}

Outcome recvCheckSIM(ByteSpan p) {
  // A failure status, or a reply without the card flag, is the outcome -1.
  if (p.size() < 2 || p[0] != 0) return notifyWith(-1L);
  return notifyWith(p[1] != 0 ? 1L : 0L);
}

// A failed write is a result of 0 and not an error, so it does not end in stop-all; an empty
// payload counts as failed too.
Outcome recvWriteIMSI(ByteSpan p) { return notifyWith(!p.empty() && p[0] == 0 ? 1L : 0L); }
Outcome recvWriteSMS(ByteSpan p) { return recvWriteIMSI(p); }

Outcome readDevInfo(ByteSpan p) {
  if (p.size() < 19) return failure(kDevInfoFailed, -200, Outcome::Handshake::Clear);
  static const char* const kHex = "0123456789abcdef";
  std::string serial;
  for (std::size_t i = 3; i <= 10; ++i) {
    serial.push_back(kHex[p[i] >> 4]);
    serial.push_back(kHex[p[i] & 0x0F]);
  }
  return notifyWith(serial);
}

namespace {

// width counts bytes of UTF-16LE, so 30 holds 15 code units. The position moves by the full width
// whatever the trimming removes, which keeps the next field aligned.
std::string fieldText(ByteSpan p, std::size_t& at, std::size_t width) {
  std::string s = records::trimBlanks(records::utf16leToUtf8(p.subspan(at, width)));
  at += width;
  return s;
}

}  // namespace

Outcome recvReadIdCard(ByteSpan p) {
  if (p.empty() || p[0] != 0) return failure(kCardParseFailed, -300);
  if (p.size() < 8) return failure(kCardParseFailed, -300);
  const std::size_t n = (static_cast<std::size_t>(p[6]) << 8) | p[7];
  // Tested before the size and check-byte tests, so a reply without a card is told apart from a
  // damaged one even when it is cut short.
  if (n == 4) return failure(kNoCard, -300);
  if (p.size() < 8 + n) return failure(kCardParseFailed, -300);
  // n counts the bytes after the two length bytes, the check byte included. The XOR covers the
  // length bytes and the data: with n = 10 that is p[6] to p[16], compared with p[17].
  if (records::xorCheckByte(p.subspan(6, n + 1)) != p[7 + n]) return failure(kCardParseFailed, -300);
  // What follows the status bytes must lie inside the checked response.
  const std::size_t end = 7 + n;
  if (end < 15) return failure(kCardParseFailed, -300);
  const std::size_t t = (static_cast<std::size_t>(p[11]) << 8) | p[12];
  const std::size_t ph = (static_cast<std::size_t>(p[13]) << 8) | p[14];
  IdCardInformation info;
  // The photo follows the text fields, the model bytes and 36 skipped bytes,
  // or starts at byte 15 when there is no text.
  std::size_t photoAt = 15;
  // t only selects the layout; the field widths are fixed and add up to 220. The photo then starts
  // at 281, and testing that against end first also covers the field reads below.
  if (t > 0 && t <= 256) {
    photoAt = 15 + 220 + 10 + 36;
    if (photoAt > end) return failure(kCardParseFailed, -300);
    std::size_t at = 15;
    info.name = fieldText(p, at, 30);
    const std::string sex = fieldText(p, at, 2);
    info.sex = sex == "1" ? "男" : "女";
    info.nation = records::GetNationalFromCode(fieldText(p, at, 4));
    info.birthday = fieldText(p, at, 16);
    info.address = fieldText(p, at, 70);
    info.ident = fieldText(p, at, 36);
    info.organization = fieldText(p, at, 30);
    info.effectiveDate = fieldText(p, at, 32);
    if (p[at] != ' ' && p[at] != 0) {
      info.devModelId = records::trimBlanks(
          std::string(reinterpret_cast<const char*>(p.data() + at), 10));
    }
  }
  // A photo length of 0 or above 1024 leaves picBuffer empty, and the card is still reported.
  if (ph > 0 && ph <= 1024) {
    if (photoAt + ph > end) return failure(kCardParseFailed, -300);
    info.picBuffer.assign(p.begin() + static_cast<std::ptrdiff_t>(photoAt),
                          p.begin() + static_cast<std::ptrdiff_t>(photoAt + ph));
  }
  return notifyWith(std::move(info));
}

Outcome recvPrintText(ByteSpan) {
  platform::logInfo("打印");
  return failure(kPrintFailed, -300);
}

Outcome parseReply(std::uint8_t module, std::uint8_t func, ByteSpan payload) {
  switch ((module << 8) | func) {
    case 0x0001: return recvHandShake(payload);
    case 0x0002: return readDevInfo(payload);
    case 0x030F: return recvReadICCID(payload);
    case 0x030A: return recvCheckSIM(payload);
    case 0x030B: return recvWriteIMSI(payload);
    case 0x030C: return recvWriteSMS(payload);
    case 0x0A04: return recvReadIdCard(payload);
    case 0x060B: return recvPrintText(payload);
    default: return Outcome{};
  }
}

}  // namespace dcreply

std::string IdCardInformation::description() const {
  std::string out = "{";
  auto add = [&](const char* key, const std::string& value, bool last = false) {
    out += key;
    out += ":\"";
    out += value;
    out += last ? "\"" : "\",";
  };
  add("Name", name);
  add("Sex", sex);
  add("Nation", nation);
  add("Born", birthday);
  add("Address", address);
  add("CardNo", ident);
  add("IssuedAt", organization);
  // The first 8 bytes go here and the rest to ExpiredDate: "2020010120300101" gives "20200101" and
  // "20300101". With 8 bytes or fewer ExpiredDate is empty.
  add("EffectedDate", effectiveDate.substr(0, std::min<std::size_t>(8, effectiveDate.size())));
  add("ExpiredDate", effectiveDate.size() > 8 ? effectiveDate.substr(8) : std::string());
  add("CardReaderId", devModelId, true);
  out += "}";
  return out;
}
