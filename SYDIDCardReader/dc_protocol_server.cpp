// DCProtocol: the relay encoder, the decoding-server request and reply, the
// device id and the client envelope. Pure apart from the device identifier,
// the local time and the envelope key setting.
#include <ctime>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"
#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "platform/device_identifier.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kEnvelopeKeyDeclared{dc::kEnvelopeKeySetting, dc::kEnvelopeKeyDefault, /*secret=*/true};
}  // namespace

using Bytes = std::vector<std::uint8_t>;

namespace dc {

// Starts at 0, so encodeToServer treats no request as a first step until the counter is set to 1.
std::atomic<std::int32_t> stepCounter{0};

// Joins two-digit pairs from eight fixed positions. The bound check keeps substr from throwing on
// short input, and the last pair is taken only when whole: 40 digits give 16, while 38 give 14,
// which deviceIdBytes(true) replaces with the fallback text.
std::string deviceIdFromIdentifier(const std::string& identifier) {
  std::string id;
  auto pair = [&](std::size_t at) {
    if (at < identifier.size()) id += identifier.substr(at, 2);
  };
  for (std::size_t at : {2, 10, 14, 21, 25, 28, 32}) pair(at);
  if (identifier.size() >= 39) pair(37);
  return id;
}

std::size_t serverReplyWholeLength(std::span<const std::uint8_t> reply) {
  if (reply.size() < 24) return 0;
  if (reply[20] != 0) return 24;
  if (reply.size() < 26) return 0;
  const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(reply[24] | reply[25] << 8));
  // A length below 4, including 0x8000 and above read as negative, ends the reply at 26 bytes
  // instead of waiting for more; decodeFromServer then refuses it. With v = 10 the whole reply is
  // 34 bytes.
  if (v < 4) return 26;
  return 24 + static_cast<std::size_t>(v);
}

}  // namespace dc

namespace {

void putU16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8 & 0xFF));
}

// Parsing stops at the first character that is not a digit, so "1G" gives 1 and "G1" gives 0; bad
// text never fails the conversion.
int pairValue(const std::string& text, std::size_t at) {
  // Leading hexadecimal digits of the pair, 0 when there are none.
  int v = 0;
  for (std::size_t k = at; k < at + 2 && k < text.size(); ++k) {
    const char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

const std::string& DCProtocol::imei() {
  if (!imeiLoaded_) {
    imei_ = dc::deviceIdFromIdentifier(platform::deviceIdentifier());
    imeiLoaded_ = true;
  }
  return imei_;
}

// A 16-digit id is packed into 8 bytes; any other text goes out as its characters, so the
// 8-character fallback fills 8 bytes too. The fallback is stored in imei_, so later imei() calls
// and client envelopes also see it.
Bytes DCProtocol::deviceIdBytes(bool fixLength) {
  const std::string& id = imei();
  if (fixLength && id.size() != 16) imei_ = dc::kFallbackDeviceId;  // for good
  if (imei_.size() == 16) return HexStringToHex(imei_);
  return Bytes(imei_.begin(), imei_.end());
}

Bytes DCProtocol::encode2DirectionFunc(std::span<const std::uint8_t> data, std::uint8_t direction,
                                       std::uint8_t func) {
  // Reset ahead of the length check, so the flag kept from the last server reply is dropped even
  // when the result is empty.
  commFlag_ = {0xFF, 0xFF};
  if (data.size() > 0xFFFF) return {};
  Bytes relay;
  relay.reserve(data.size() + 8);
  relay.push_back(0x7E);
  relay.push_back(direction);
  relay.push_back(func);
  putU16(relay, data.size());
  relay.insert(relay.end(), data.begin(), data.end());
  // The CRC runs from the direction byte to the last data byte, leaving out the 0x7E; it is
  // computed before its own two bytes are appended.
  putU16(relay, dc::crc16(0, std::span(relay).subspan(1)));
  relay.push_back(0x7F);
  return encodeEncryModuleFunc(relay, 0, dc::kModuleRelay, dc::kFuncRelay);
}

Bytes DCProtocol::encodeToServer(std::span<const std::uint8_t> relayFrame) {
  // Read once, so the payload, comm flag and step bytes of one request agree even if the counter
  // is raised meanwhile.
  const bool firstStep = dc::stepCounter.load() == 1;
  Bytes payload;
  if (firstStep) {
    // Drops the frame's header and the reader's status byte; keeps the rest
    // of its data, its CRC and its end byte as they are (the server judges them).
    if (relayFrame.size() < 9) return {};
    payload.reserve(relayFrame.size() - 1);
    payload.push_back(0x7E);
    payload.push_back(0x03);
    payload.push_back(0x02);
    // A relay frame is 8 bytes plus its data, and the status byte goes too, hence 9. A 20-byte
    // frame has 12 data bytes: the new length is 11, and the copy from byte 6 brings 14 bytes,
    // making a payload of 19.
    putU16(payload, relayFrame.size() - 9);
    payload.insert(payload.end(), relayFrame.begin() + 6, relayFrame.end());
  } else {
    payload.assign(relayFrame.begin(), relayFrame.end());
  }
  const std::size_t m = payload.size();
  if (m + 19 > 0xFFFF) return {};
  const Bytes id = deviceIdBytes(true);
  Bytes out;
  out.reserve(m + 21);
  out.push_back(0x7E);
  putU16(out, m + 19);
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0x01);
  // Later steps send back the flag that decodeFromServer kept from the last accepted reply, so
  // requests and replies must alternate on the same instance.
  if (firstStep) commFlag_ = {0xFF, 0xFF};
  out.insert(out.end(), commFlag_.begin(), commFlag_.end());
  const std::uint8_t flag = firstStep ? 0x01 : 0x02;
  out.push_back(flag);
  out.push_back(0x01);
  // This inner length counts itself, the two bytes after it and the payload: 23 for a 19-byte
  // payload. decodeFromServer subtracts the same 4 from v.
  putU16(out, m + 4);
  out.push_back(flag);
  out.push_back(0x01);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0x7F);
  return out;
}

std::optional<Bytes> DCProtocol::decodeFromServer(std::span<const std::uint8_t> reply) {
  if (platform::logEnabled(platform::LogLevel::Debug))
    platform::logCardData("decodeFromServer: " + NSDataConvertion::hexStr(reply));
  if (reply.size() < 24 || reply[20] != 0) return std::nullopt;
  if (reply.size() < 26) return std::nullopt;
  const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(reply[24] | reply[25] << 8));
  // Checked before anything is stored, so a refused reply leaves commFlag_ as it was. With v = 10
  // the reply must hold 34 bytes, and the payload is the 6 bytes from index 28.
  if (v < 4 || reply.size() < 24 + static_cast<std::size_t>(v)) return std::nullopt;
  commFlag_ = {reply[12], reply[13]};
  const auto payload = reply.subspan(28, static_cast<std::size_t>(v) - 4);
  if (payload.size() >= 3 && payload[1] == 0x04 && payload[2] == 0x04)
    return Bytes(payload.begin(), payload.end());
  return encodeEncryModuleFunc(payload, 0, dc::kModuleRelay, dc::kFuncRelay);
}

Bytes DCProtocol::HexStringToHex(const std::string& text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(pairValue(text, i)));
  return out;
}

// Four year digits and six two-digit fields make exactly 16 characters: 14:07:09 on 5 March 2024
// gives "2024030514070907". The modulo keeps the year from widening the text.
Bytes DCProtocol::getTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // Minutes twice, as the envelope has always carried them.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", (local.tm_year + 1900) % 10000,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_min);
  return Bytes(text, text + 16);
}

namespace {

// Gives no key, after a warning that names only the setting, when the value is not text of 8
// characters, the size of a DES key; both envelope directions then return nothing.
std::optional<std::string> envelopeKey() {
  auto& s = platform::settings();
  s.registerDefault(dc::kEnvelopeKeySetting, dc::kEnvelopeKeyDefault, true);
  const nlohmann::json v = s.get(dc::kEnvelopeKeySetting);
  if (!v.is_string() || v.get<std::string>().size() != 8) {
    platform::logWarn(std::string("DC envelope: the setting ") + dc::kEnvelopeKeySetting +
                      " must be a text of 8 characters");
    return std::nullopt;
  }
  return v.get<std::string>();
}

}  // namespace

// Builds the plain body, encrypts it whole and frames the result between 0x5E and 0x5F. The device
// id appears twice inside the body and once more in clear in the outer header.
Bytes DCProtocol::clientEnvelope(std::span<const std::uint8_t> data, std::uint8_t kind,
                                 bool firstStep) {
  const auto key = envelopeKey();
  if (!key || data.size() > 0xFFFF) return {};
  const Bytes id = deviceIdBytes(false);
  // The time is taken only at the first step and kept in mtmpTime_, so the later envelopes of one
  // exchange repeat it. Each digit pair becomes one byte with the same digits, "20" giving 0x20,
  // so 16 digits make 8 bytes.
  if (firstStep) mtmpTime_ = HexStringToHex(std::string(reinterpret_cast<const char*>(getTime().data()), 16));
  Bytes body;
  body.push_back(0x02);
  body.push_back(static_cast<std::uint8_t>(id.size() + 8));
  body.insert(body.end(), 8, 0x00);
  body.insert(body.end(), id.begin(), id.end());
  body.push_back(0x00);
  body.push_back(kind);
  body.push_back(0x01);
  body.push_back(0x01);
  body.push_back(0x00);
  body.push_back(0x00);
  putU16(body, 25);
  body.push_back(0x02);
  body.insert(body.end(), 8, 0x00);
  body.insert(body.end(), id.begin(), id.end());
  body.insert(body.end(), mtmpTime_.begin(), mtmpTime_.end());
  putU16(body, data.size());
  body.insert(body.end(), data.begin(), data.end());
  const auto cipher = BSSecurity::desEncryptRawData(
      std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()), body);
  // Tested again after encryption, since the body's header fields make the ciphertext longer than
  // the data checked above.
  if (!cipher || cipher->size() + 15 > 0xFFFF) return {};
  Bytes out;
  out.push_back(0x5E);
  putU16(out, cipher->size() + 15);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), {0xFF, 0xFF, 0x01, 0x01, 0x01});
  out.insert(out.end(), cipher->begin(), cipher->end());
  out.push_back(0x5F);
  return out;
}

Bytes DCProtocol::encodeToServerClient(std::span<const std::uint8_t> data) {
  const std::int32_t step = dc::stepCounter.load();
  // Steps up to 7 get kind 2, including step 1, which also renews the time;
  // encodeToServerClientWithStep instead uses the step itself as the kind.
  return clientEnvelope(data, step > 7 ? 0x03 : 0x02, step == 1);
}

Bytes DCProtocol::encodeToServerClientWithStep(std::span<const std::uint8_t> data, int step) {
  if (step < 1 || step > 3) return {};
  return clientEnvelope(data, static_cast<std::uint8_t>(step), step == 1);
}

std::optional<Bytes> DCProtocol::encryDes(std::span<const std::uint8_t> reply) {
  // The ciphertext lies between 17 leading bytes and one end byte, so this bound keeps the
  // subtraction below from wrapping; a 42-byte reply yields 24 bytes to decrypt.
  if (reply.size() < 18) return std::nullopt;
  const auto key = envelopeKey();
  if (!key) return std::nullopt;
  const auto plain = BSSecurity::desDecryptRipeData(
      std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()),
      reply.subspan(17, reply.size() - 18));
  // Exactly 29 plain bytes give an empty result, not a missing one, so callers can tell a reply
  // without data from a failed one.
  if (!plain || plain->size() < 29) return std::nullopt;
  return Bytes(plain->begin() + 29, plain->end());
}

std::optional<Bytes> DCProtocol::encryDesWithStep(std::span<const std::uint8_t> reply, int) {
  return encryDes(reply);
}

// Decodes by the rules of HexStringToHex, so a bad pair becomes a byte rather than an error, and a
// last odd digit is lost.
std::string DCProtocol::stringFromHexString(const std::string& text) {
  const Bytes b = HexStringToHex(text);
  std::string s(b.begin(), b.end());
  platform::logCardData("stringFromHexString: " + s);
  return s;
}
