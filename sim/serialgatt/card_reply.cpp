/*
 * Turns card settings into card fields and packs those fields into the byte frames a reader sends.
 * Settings are laid over the default card, so a missing or rejected value leaves the default in
 * that field. The finished card is encoded as a text record, joined with a made-up portrait,
 * wrapped in a security-module response and finally in a DC frame. The functions share no state.
 */
#include "sim/serialgatt/card_reply.h"

#include <algorithm>

#include "SYDIDCardReader/dc_frame.h"
#include "platform/log.h"
#include "records/security_module_response.h"

namespace sim::serialgatt {

records::Id2Txt defaultCard() {
  records::Id2Txt t{.name = "测试样", .sexCode = "2", .nationCode = "01", .birthYear = "1990",
                    .birthMonth = "01", .birthDay = "01", .address = "示例省模拟市演示路1号",
                    .idNumber = "000000199001010000", .authority = "模拟市公安局",
                    .validFrom = "20200101", .validTo = "20400101"};
  return t;
}

namespace {

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

records::Id2Txt cardFromJson(const nlohmann::json& spec, const std::string& where) {
  records::Id2Txt t = defaultCard();
  if (spec.is_null()) return t;
  if (!spec.is_object()) {
    platform::logWarn(where + ": expected an object of card fields; the default card is used");
    return t;
  }
  // Birth is collected whole and split after the loop, because the card stores year, month and day
  // apart while the setting is one value.
  std::string birth;
  // digits: the width a number is written at (zero-padded); 0: text only.
  struct Field {
    const char* key;
    std::string* field;
    std::size_t digits;
  };
  const Field fields[] = {
      {"name", &t.name, 0},           {"sexCode", &t.sexCode, 1},     {"nationCode", &t.nationCode, 2},
      {"birth", &birth, 8},           {"address", &t.address, 0},     {"idNumber", &t.idNumber, 0},
      {"authority", &t.authority, 0}, {"validFrom", &t.validFrom, 8}, {"validTo", &t.validTo, 8},
  };
  for (const auto& [key, value] : spec.items()) {
    const Field* f = nullptr;
    for (const auto& candidate : fields)
      if (key == candidate.key) f = &candidate;
    if (f == nullptr) {
      platform::logWarn(where + ": unknown card field \"" + key +
                        "\" ignored (fields: name, sexCode, nationCode, birth, address, idNumber, authority, "
                        "validFrom, validTo)");
      continue;
    }
    if (value.is_string()) {
      *f->field = value.get<std::string>();
      continue;
    }
    if (f->digits > 0 && (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))) {
      // A validFrom given as the number 101 becomes "00000101". A number wider than its field
      // falls through to the warning below; negative numbers and fractions never get here.
      std::string digits = std::to_string(value.get<std::uint64_t>());
      if (digits.size() <= f->digits) {
        *f->field = std::string(f->digits - digits.size(), '0') + digits;
        continue;
      }
    }
    platform::logWarn(where + ": card field \"" + key + "\" must be a text" +
                      (f->digits > 0 ? " or a whole number of at most " + std::to_string(f->digits) + " digits"
                                     : std::string()) +
                      ", got " + value.dump() + "; the default is kept");
  }
  // A birth of the wrong type was warned about in the loop and is still empty here, so the empty
  // case adds no second warning. "19851203" splits into 1985, 12 and 03; whether the parts form a
  // real date is not checked.
  if (spec.contains("birth")) {
    if (birth.size() == 8 && allDigits(birth)) {
      t.birthYear = birth.substr(0, 4);
      t.birthMonth = birth.substr(4, 2);
      t.birthDay = birth.substr(6, 2);
    } else if (!birth.empty()) {
      platform::logWarn(where + ": card field \"birth\" must be 8 digits (year, month, day), got \"" + birth +
                        "\"; the default is kept");
    }
  }
  return t;
}

Bytes fakePortraitRecord() {
  Bytes p(records::kPortraitRecordSize);
  // The filler wraps modulo 256 and is the same on each call: byte 9 is 9 * 31 + 7 = 286, stored
  // as 30. The loop covers the whole record, so the header bytes must be written after it.
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(k * 31 + 7);
  p[0] = 0x57;
  p[1] = 0x4C;
  p[2] = 0x66;
  p[6] = 0x32;
  return p;
}

Bytes cardReadReply(const records::Id2Txt& card, std::uint8_t readerStatus) {
  // The reader status goes in front of the response, which therefore starts one byte after the
  // frame's data; kResponseAt in the reader depends on this order.
  Bytes data{readerStatus};
  const Bytes response = records::buildSecurityModuleResponse(records::buildId2Txt(card), fakePortraitRecord());
  data.insert(data.end(), response.begin(), response.end());
  return dc::encodeFrame(data, 0, dc::kModuleIdCard, dc::kFuncReaderDecodedRead);
}

Bytes noCardReply() {
  // Same layout as a card reply with reader status 0: the missing card is told by the response,
  // not by this byte.
  Bytes data{0x00};
  const Bytes response = records::buildNoCardSecurityModuleResponse();
  data.insert(data.end(), response.begin(), response.end());
  return dc::encodeFrame(data, 0, dc::kModuleIdCard, dc::kFuncReaderDecodedRead);
}

}  // namespace sim::serialgatt
