/*
 * Builds and takes apart the A4/A5 messages for both ends, so the simulated server and reader
 * share one layout. The server sends a4Request() and a5Request(), readerAnswer() replies with the
 * folded challenge or the card, and the last two functions check and unpack those replies. No
 * state is kept between calls, so the order of rounds is up to the caller.
 */
#include "sim/servers/sr_card_dialogue.h"

#include "SRIDCardReader/servers/data_package.h"
#include "SRIDCardReader/codec/hex_util.h"
#include "records/id2txt.h"

namespace sim::servers {

namespace {

Bytes frame(std::uint8_t cmd, std::uint8_t status, Bytes data) {
  sr::DataPackage p;
  p.setCmd(cmd);
  p.setStatus(status);
  p.setDatas(std::move(data));
  return p.getAllDatas();
}

}  // namespace

SimIdCard defaultSimIdCard() {
  records::Id2Txt t{.name = "柯 文 澜", .sexCode = "2", .nationCode = "01", .birthYear = "1990",
                    .birthMonth = "07", .birthDay = "15", .address = "示例省样本市虚构区演示路 8 号",
                    .idNumber = "990101199007150026", .authority = "样本市公安局 虚构分局",
                    .validFrom = "20150301", .validTo = "20350301"};
  SimIdCard c;
  c.id2Txt = records::buildId2Txt(t);
  c.portrait.resize(records::kPortraitRecordSize);
  std::uint32_t x = 0x2F6B1D3u;
  for (auto& b : c.portrait) {
    // A linear congruential generator with a fixed seed gives the same portrait in every run. Bits
    // 16 to 23 are used because the lowest bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // Counts D0, D7, DE and so on; the last, 0xD0 + 105 = 0x139, is cut to 0x39.
  for (std::size_t i = 0; i < 16; ++i) c.dn[i] = static_cast<std::uint8_t>(0xD0 + i * 7);
  return c;
}

// A usable card comes back in each case. A later error overwrites an earlier one, and null input
// gives the default card without an error.
SimIdCard simIdCardFromJson(const nlohmann::json& j, std::string* error) {
  SimIdCard card = defaultSimIdCard();
  if (!j.is_object()) {
    if (error && !j.is_null()) *error = "card is not an object";
    return card;
  }
  auto t = records::parseId2Txt(card.id2Txt).value_or(records::Id2Txt{});
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_string())
      out = it->get<std::string>();
    else if (error)
      *error = std::string("card member ") + key + " is not a text";
  };
  text("name", t.name);
  text("sex", t.sexCode);
  text("nation", t.nationCode);
  std::string birth = t.birth();
  text("birth", birth);
  // Only an eight-character text replaces the date: "19900715" splits into 1990, 07 and 15.
  if (birth.size() == 8) {
    t.birthYear = birth.substr(0, 4);
    t.birthMonth = birth.substr(4, 2);
    t.birthDay = birth.substr(6, 2);
  }
  text("address", t.address);
  text("idNumber", t.idNumber);
  text("authority", t.authority);
  text("validFrom", t.validFrom);
  text("validTo", t.validTo);
  card.id2Txt = records::buildId2Txt(t);
  std::string hex;
  text("portraitHex", hex);
  if (!hex.empty()) {
    if (auto b = sr::HexUtil::hexStringToByte(hex))
      card.portrait = *b;
    else if (error)
      *error = "card member portraitHex is not hexadecimal";
  }
  std::string dn;
  text("dn", dn);
  if (!dn.empty()) {
    auto b = sr::HexUtil::hexStringToByte(dn);
    if (b && b->size() == 16)
      std::copy(b->begin(), b->end(), card.dn.begin());
    else if (error)
      *error = "card member dn is not 32 hexadecimal digits";
  }
  return card;
}

Bytes cardPayload(const SimIdCard& card) {
  Bytes p = card.id2Txt;
  // The text part must be exactly 256 bytes: the portrait has no length field, and
  // cardFromA5Answer() finds it between these and the last 16.
  p.resize(256, 0x20);
  p.insert(p.end(), card.portrait.begin(), card.portrait.end());
  p.insert(p.end(), card.dn.begin(), card.dn.end());
  return p;
}

Bytes a4Request(std::span<const std::uint8_t, 8> challenge) {
  return frame(0xA4, 0, Bytes(challenge.begin(), challenge.end()));
}

Bytes a5Request(std::uint8_t round) { return frame(0xA5, 0, Bytes{round}); }

Bytes foldTo8(std::span<const std::uint8_t> data) {
  Bytes out(8, 0);
  // Eight bytes come back unchanged, a ninth is XORed into the first, and empty input gives eight
  // zeros.
  for (std::size_t i = 0; i < data.size(); ++i) out[i % 8] ^= data[i];
  return out;
}

std::optional<Bytes> readerAnswer(std::span<const std::uint8_t> request, const SimIdCard& card) {
  auto p = sr::DataPackage::readFrame(request);
  if (!p) return std::nullopt;
  if (p->cmd() == 0xA4) return frame(0xA4, 0, foldTo8(p->datas()));
  if (p->cmd() == 0xA5) return frame(0xA5, 0, cardPayload(card));
  return std::nullopt;
}

bool a4AnswerMatches(std::span<const std::uint8_t> answer, std::span<const std::uint8_t, 8> challenge) {
  auto p = sr::DataPackage::readFrame(answer);
  if (!p || p->cmd() != 0xA4 || p->status() != 0) return false;
  return p->datas() == foldTo8(challenge);
}

std::optional<SimIdCard> cardFromA5Answer(std::span<const std::uint8_t> answer) {
  auto p = sr::DataPackage::readFrame(answer);
  // With fewer than 272 bytes the iterators below would leave the data; with exactly 272 the
  // portrait is empty.
  if (!p || p->cmd() != 0xA5 || p->status() != 0 || p->datas().size() < 256 + 16) return std::nullopt;
  const Bytes& d = p->datas();
  SimIdCard c;
  c.id2Txt.assign(d.begin(), d.begin() + 256);
  c.portrait.assign(d.begin() + 256, d.end() - 16);
  std::copy(d.end() - 16, d.end(), c.dn.begin());
  return c;
}

}  // namespace sim::servers
