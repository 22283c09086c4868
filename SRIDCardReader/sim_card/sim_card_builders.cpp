/*
 * Checks page values and turns them into the hexadecimal text of SIM files, records and commands,
 * without talking to a card. The number builders validate their input first and give none when it
 * fails, and the longer records and commands are put together from the shorter pieces. The lengths
 * have to agree with the length bytes fixed in the command headers, so a change to a piece affects
 * each command that holds it.
 */
#include "SRIDCardReader/sim_card/sim_card_builders.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sr {

namespace {

// True for an empty text as well, so callers pair it with a length test.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every occurrence removed in one left-to-right pass over the original text
// (pieces that meet after a removal are not looked at again).
void eraseAll(std::string& text, std::string_view what) {
  // An empty search text would be found at the same place again and again, and the loop would not
  // end.
  if (what.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

const std::string kTwelveFF(24, 'F');

}  // namespace

bool isValidSimParam(SimParam kind, std::string_view text) {
  switch (kind) {
    case SimParam::Imsi:
      return text.size() == 15 && allDigits(text);
    case SimParam::SmsCentre:
      return text.size() == 11 && allDigits(text);
    case SimParam::Msisdn:
      return text.empty() || (text.size() == 11 && allDigits(text));
  }
  return false;
}

std::optional<std::string> simParamText(SimParam kind, const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  std::string text;
  if (value->is_string()) {
    text = value->get<std::string>();
  } else if (value->is_number_unsigned()) {
    // Tested before the signed case, because is_number_integer is also true for unsigned values.
    // An integer carries no leading zeros, so an IMSI that begins with 0 passes the 15-digit check
    // only when it comes as text.
    text = std::to_string(value->get<std::uint64_t>());
  } else if (value->is_number_integer()) {
    text = std::to_string(value->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (!isValidSimParam(kind, text)) return std::nullopt;
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string swapPairs(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

std::optional<std::string> imsiFileContent(std::string_view imsi) {
  if (!isValidSimParam(SimParam::Imsi, imsi)) return std::nullopt;
  // Three characters and 15 digits make 18, so every character has a partner to swap with.
  return swapPairs("809" + std::string(imsi));
}

std::optional<std::string> smsCentreAddress(std::string_view number) {
  if (!isValidSimParam(SimParam::SmsCentre, number)) return std::nullopt;
  return swapPairs("801986" + std::string(number) + "F");
}

std::optional<std::string> smsParameterRecord(std::string_view number) {
  auto address = smsCentreAddress(number);
  if (!address) return std::nullopt;
  // 24 + 2 + 24 + 18 + 12 = 80 characters, the 40 bytes (hex 28) that kUpdateSmspHeader announces.
  return kTwelveFF + "FD" + kTwelveFF + *address + std::string(12, 'F');
}

std::optional<std::string> msisdnRecord(std::string_view number) {
  // Only an 11-digit number makes a record; the empty MSISDN writes none.
  if (number.empty() || !isValidSimParam(SimParam::Msisdn, number)) return std::nullopt;
  // 28 + 18 + 10 = 56 characters, the 28 bytes (hex 1C) that kUpdateMsisdnHeader announces.
  return std::string(28, 'F') + swapPairs("801986" + std::string(number) + "F") + std::string(10, 'F');
}

std::optional<std::string> smsCentreScript(std::string_view number) {
  auto address = smsCentreAddress(number);
  if (!address) return std::nullopt;
  // The record is spelt out here and not taken from smsParameterRecord, so the two layouts have to
  // be changed together.
  return "!A0A40000023F00,S,,9FXX!A0A40000027F10,S,,9FXX!A0A40000026F42,S,,9FXX!"
         "A0DC010428FFFFFFFFFFFFFFFFFFFFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFF" +
         *address + "FFFFFFFFFFFF,S,,9000";
}

std::optional<std::string> imsiWriteApdu(std::string_view imsi) {
  auto content = imsiFileContent(imsi);
  if (!content) return std::nullopt;
  // Two copies of 9 bytes fill the 18 bytes (hex 12) at the end of the header.
  return apdu::kWriteImsiHeader + *content + *content;
}

std::string stkFetchApdu(unsigned length) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "a0120000%02x", length & 0xFFu);
  return buf;
}

std::string stkDownloadPayload(std::string_view userData) {
  // 230 characters are 115 bytes; with the 36 bytes of the header they make the 151 (hex 97) that
  // the ENVELOPE announces. A text of another length fits that count only if it is already 302
  // characters long.
  if (userData.size() == 230) return std::string(stk::kDownloadHeader) + std::string(userData);
  return std::string(userData);
}

std::string stkEnvelopeApdu(std::string_view userData) {
  return std::string(stk::kEnvelopeHeader) + stkDownloadPayload(userData);
}

std::string stkResultText(std::string_view reply) {
  // The header is removed as written (upper case) although replies come in
  // lower case, so in practice only the "9000"s go.
  std::string text(reply);
  eraseAll(text, stk::kDisplayTextHeader);
  eraseAll(text, "9000");
  return "30" + text;
}

}  // namespace sr
