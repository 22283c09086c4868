#include "sim/servers/sr_card_dialogue.h"

#include "SRIDCardReader/data_package.h"
#include "SRIDCardReader/hex_util.h"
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

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

SimIdCard defaultSimIdCard() {
  records::Id2Txt t;
  t.name = "柯 文 澜";
  t.sexCode = "2";
  t.nationCode = "01";
  t.birthYear = "1990";
  t.birthMonth = "07";
  t.birthDay = "15";
  t.address = "示例省样本市虚构区演示路 8 号";
  t.idNumber = "990101199007150026";
  t.authority = "样本市公安局 虚构分局";
  t.validFrom = "20150301";
  t.validTo = "20350301";
  SimIdCard c;
  c.id2Txt = records::buildId2Txt(t);
  c.portrait.resize(records::kPortraitRecordSize);
  std::uint32_t x = 0x2F6B1D3u;
  for (auto& b : c.portrait) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  for (std::size_t i = 0; i < 16; ++i) c.dn[i] = static_cast<std::uint8_t>(0xD0 + i * 7);
  return c;
}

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
  p.resize(256, 0x20);
  const std::size_t n = std::min<std::size_t>(card.portrait.size(), 0xFFFF - 256 - 2 - 16);
  put16(p, n);
  p.insert(p.end(), card.portrait.begin(), card.portrait.begin() + static_cast<std::ptrdiff_t>(n));
  p.insert(p.end(), card.dn.begin(), card.dn.end());
  return p;
}

Bytes a4Request(std::span<const std::uint8_t, 8> challenge) {
  return frame(0xA4, 0, Bytes(challenge.begin(), challenge.end()));
}

Bytes a5Request(std::uint16_t offset, std::uint16_t length) {
  Bytes d;
  put16(d, offset);
  put16(d, length);
  return frame(0xA5, 0, std::move(d));
}

std::optional<Bytes> readerAnswer(std::span<const std::uint8_t> request, const SimIdCard& card) {
  auto p = sr::DataPackage::readFrame(request);
  if (!p) return std::nullopt;
  const Bytes& d = p->datas();
  if (p->cmd() == 0xA4 && d.size() == 8) return frame(0xA4, 0, Bytes(d.rbegin(), d.rend()));
  if (p->cmd() == 0xA5 && d.size() == 4) {
    const Bytes payload = cardPayload(card);
    const std::size_t offset = std::min<std::size_t>(get16(d, 0), payload.size());
    const std::size_t end = std::min<std::size_t>(offset + get16(d, 2), payload.size());
    Bytes out;
    put16(out, offset);
    put16(out, payload.size());
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
               payload.begin() + static_cast<std::ptrdiff_t>(end));
    return frame(0xA5, 0, std::move(out));
  }
  return std::nullopt;
}

bool a4AnswerMatches(std::span<const std::uint8_t> answer, std::span<const std::uint8_t, 8> challenge) {
  auto p = sr::DataPackage::readFrame(answer);
  if (!p || p->cmd() != 0xA4 || p->status() != 0 || p->datas().size() != 8) return false;
  return std::equal(p->datas().begin(), p->datas().end(), challenge.rbegin());
}

std::optional<A5Chunk> parseA5Answer(std::span<const std::uint8_t> answer) {
  auto p = sr::DataPackage::readFrame(answer);
  if (!p || p->cmd() != 0xA5 || p->status() != 0 || p->datas().size() < 4) return std::nullopt;
  A5Chunk c;
  c.offset = get16(p->datas(), 0);
  c.payloadSize = get16(p->datas(), 2);
  c.bytes.assign(p->datas().begin() + 4, p->datas().end());
  return c;
}

std::optional<SimIdCard> cardFromPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 256 + 2 + 16) return std::nullopt;
  const std::size_t n = get16(payload, 256);
  if (payload.size() != 256 + 2 + n + 16) return std::nullopt;
  SimIdCard c;
  c.id2Txt.assign(payload.begin(), payload.begin() + 256);
  c.portrait.assign(payload.begin() + 258, payload.begin() + 258 + static_cast<std::ptrdiff_t>(n));
  std::copy(payload.end() - 16, payload.end(), c.dn.begin());
  return c;
}

}  // namespace sim::servers
