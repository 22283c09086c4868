#include "sim/serialgatt/card_reply.h"

#include "SYDIDCardReader/dc_frame.h"
#include "records/security_module_response.h"

namespace sim::serialgatt {

records::Id2Txt defaultCard() {
  records::Id2Txt t;
  t.name = "测试样";
  t.sexCode = "2";
  t.nationCode = "01";
  t.birthYear = "1990";
  t.birthMonth = "01";
  t.birthDay = "01";
  t.address = "示例省模拟市演示路1号";
  t.idNumber = "000000199001010000";
  t.authority = "模拟市公安局";
  t.validFrom = "20200101";
  t.validTo = "20400101";
  return t;
}

records::Id2Txt cardFromJson(const nlohmann::json& spec) {
  records::Id2Txt t = defaultCard();
  if (!spec.is_object()) return t;
  auto take = [&](const char* key, std::string& field) {
    auto it = spec.find(key);
    if (it != spec.end() && it->is_string()) field = it->get<std::string>();
  };
  take("name", t.name);
  take("sexCode", t.sexCode);
  take("nationCode", t.nationCode);
  take("address", t.address);
  take("idNumber", t.idNumber);
  take("authority", t.authority);
  take("validFrom", t.validFrom);
  take("validTo", t.validTo);
  std::string birth;
  take("birth", birth);
  if (birth.size() == 8) {
    t.birthYear = birth.substr(0, 4);
    t.birthMonth = birth.substr(4, 2);
    t.birthDay = birth.substr(6, 2);
  }
  return t;
}

Bytes fakePortraitRecord() {
  Bytes p(records::kPortraitRecordSize);
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(k * 31 + 7);
  p[0] = 0x57;
  p[1] = 0x4C;
  p[2] = 0x66;
  p[6] = 0x32;
  return p;
}

Bytes cardReadReply(const records::Id2Txt& card, std::uint8_t readerStatus) {
  Bytes data{readerStatus};
  const Bytes response = records::buildSecurityModuleResponse(records::buildId2Txt(card), fakePortraitRecord());
  data.insert(data.end(), response.begin(), response.end());
  return dc::encodeFrame(data, 0, dc::kModuleIdCard, dc::kFuncReaderDecodedRead);
}

Bytes noCardReply() {
  Bytes data{0x00};
  const Bytes response = records::buildNoCardSecurityModuleResponse();
  data.insert(data.end(), response.begin(), response.end());
  return dc::encodeFrame(data, 0, dc::kModuleIdCard, dc::kFuncReaderDecodedRead);
}

}  // namespace sim::serialgatt
