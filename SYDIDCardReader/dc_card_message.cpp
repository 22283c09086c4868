/*
 * Finds the card message inside a server payload, builds such messages, and decodes one into the
 * card text dictionary and the portrait record. The payload test and the extraction check lengths
 * independently, so neither relies on the other having run. The decoder takes the inner message,
 * not the payload, and answers with an error code instead of throwing on a bad status or a short
 * message. Results are copies, whereas the extracted message is a view that lives only as long as
 * the payload's bytes.
 */
#include "SYDIDCardReader/dc_card_message.h"

#include "platform/log.h"
#include "records/id2txt.h"
#include "records/nation_code.h"
#include "records/text.h"

namespace dccard {

bool isCardPayload(ByteSpan p) { return p.size() >= 3 && p[1] == 4 && p[2] == 4; }

std::optional<ByteSpan> cardMessageOfPayload(ByteSpan p) {
  if (p.size() < 5) return std::nullopt;
  // Little-endian, unlike the lengths inside the message: bytes 2C 01 give 0x2C + 0x100 = 300.
  const std::size_t n = p[3] | (static_cast<std::size_t>(p[4]) << 8);
  // Only a shortfall is refused; bytes after the n message bytes are ignored.
  if (5 + n > p.size()) return std::nullopt;
  return p.subspan(5, n);
}

Bytes buildCardMessage(std::uint8_t status, ByteSpan id2Txt, ByteSpan portrait) {
  // The header always announces 0x0100 = 256 and 0x0400 = 1024, whatever the spans hold, so the
  // caller must pass exactly those sizes.
  Bytes m{status, 0x01, 0x00, 0x04, 0x00};
  m.reserve(m.size() + id2Txt.size() + portrait.size());
  m.insert(m.end(), id2Txt.begin(), id2Txt.end());
  m.insert(m.end(), portrait.begin(), portrait.end());
  return m;
}

DecodedCard decodeCardMessage(ByteSpan m) {
  DecodedCard out;
  if (m.empty()) {
    out.error = CardError::Short;
    return out;
  }
  // Tested before the size, so a one-byte message with a non-zero status reports Status, not
  // Short.
  if (m[0] != 0) {
    out.error = CardError::Status;
    return out;
  }
  if (m.size() < kCardMessageSize) {
    out.error = CardError::Short;
    return out;
  }
  platform::logInfo(platform::stringPrintf("文字信息长度:%d", (m[1] << 8) | m[2]));
  platform::logInfo(platform::stringPrintf("图片信息长度:%d", (m[3] << 8) | m[4]));
  const ByteSpan text = m.subspan(5, records::kId2TxtSize);
  auto field = [&](records::Id2TxtField f) {
    return records::utf16leToUtf8(text.subspan(f.offset, f.width));
  };
  namespace f = records::id2txt;
  const std::string name = records::trimBlanks(field(f::kName));
  const std::string sexCode = field(f::kSexCode);
  const std::string sex = records::sexText(sexCode, records::SexStyle::Dc);
  const std::string nation = records::GetNationalFromCode(field(f::kNationCode));
  const std::string born = field(f::kBirthDate);
  const std::string address = records::trimBlanks(field(f::kAddress));
  const std::string id = field(f::kIdNumber);
  const std::string org = records::trimBlanks(field(f::kAuthority));
  const std::string start = field(f::kValidFrom);
  const std::string end = field(f::kValidTo);
  // The last 36 bytes of the text (220 + 36 = 256) are only logged; they do not enter the
  // dictionary.
  const std::string backup = records::utf16leToUtf8(text.subspan(220, 36));
  platform::logCardData("name:" + name);
  platform::logCardData("sex:" + sex);
  platform::logCardData("nation:" + nation);
  platform::logCardData("born:" + born);
  platform::logCardData("address:" + address);
  platform::logCardData("id:" + id);
  platform::logCardData("orgStr:" + org);
  platform::logCardData("startDate:" + start);
  platform::logCardData("endDate:" + end);
  platform::logCardData("backupStr:" + backup);
  namespace k = records::cardkey;
  out.text = {{k::kName, name},     {k::kNation, nation},   {k::kSex, sex},
              {k::kAddress, address}, {k::kBorn, born},     {k::kCardNo, id},
              {k::kEffectedDate, start}, {k::kExpiredDate, end}, {k::kIssuedAt, org}};
  // Within range because of the size check above: 5 + 256 + 1024 = 1285.
  const ByteSpan portrait = m.subspan(5 + records::kId2TxtSize, records::kPortraitRecordSize);
  out.portrait.assign(portrait.begin(), portrait.end());
  return out;
}

}  // namespace dccard
