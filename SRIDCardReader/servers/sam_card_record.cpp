/*
 * Splits a SAM card record into text, portrait and optional DN, turns the text part into a string,
 * and builds records in the same layout. The parser and the builder must keep the same offsets.
 */
#include "SRIDCardReader/servers/sam_card_record.h"

#include "SRIDCardReader/servers/sealed_block.h"
#include "records/text.h"

namespace sr {

std::optional<SamCardRecord> parseSamCardRecord(std::span<const std::uint8_t> record) {
  if (record.size() < 262) return std::nullopt;
  const std::size_t p = record[260] | (std::size_t{record[261]} << 8);
  if (record.size() < 262 + p) return std::nullopt;
  SamCardRecord r;
  r.text.assign(record.begin() + 3, record.begin() + 259);
  r.portrait.assign(record.begin() + 262, record.begin() + 262 + static_cast<std::ptrdiff_t>(p));
  // With P = 1024 the portrait ends at 1286 and a DN needs 1305 bytes. A shorter tail is not an
  // error; it leaves dn empty.
  if (record.size() >= 281 + p)
    r.dn = Bytes(record.begin() + 265 + static_cast<std::ptrdiff_t>(p),
                 record.begin() + 281 + static_cast<std::ptrdiff_t>(p));
  return r;
}

std::string samCardText(const SamCardRecord& record) {
  std::string text = records::utf16leToUtf8(record.text);
  if (record.dn) text += upperHex(*record.dn);
  return text;
}

Bytes buildSamCardRecord(std::span<const std::uint8_t> id2Txt, std::span<const std::uint8_t> portrait,
                         const std::optional<Bytes>& dn) {
  Bytes r(3, 0);
  Bytes text(id2Txt.begin(), id2Txt.end());
  // Cuts or fills the text to exactly 256 bytes, because the later offsets are fixed.
  text.resize(256, 0x20);
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  // Portrait bytes past 65535 are dropped, so the 16-bit length agrees with what follows.
  const std::size_t p = std::min<std::size_t>(portrait.size(), 0xFFFF);
  r.push_back(static_cast<std::uint8_t>(p & 0xFF));
  r.push_back(static_cast<std::uint8_t>(p >> 8));
  r.insert(r.end(), portrait.begin(), portrait.begin() + static_cast<std::ptrdiff_t>(p));
  r.insert(r.end(), 3, 0);
  if (dn) r.insert(r.end(), dn->begin(), dn->end());
  return r;
}

}  // namespace sr
