/*
 * Plays the reader's side of two protocols: 55 AA frames for the Sr kind and type-prefixed frames
 * for the Telecom kind. onRequest has answer() log the request and build a reply through answerSr
 * or answerTelecom, then shape() turns that reply into timed pieces. Faults act in two places:
 * those that change content while the reply is built, those that change framing or timing in
 * shape(). The configuration, session key and logs are shared under mu_. In the telecom protocol a
 * type 06 request replaces the session key, and relay requests sealed after it must use the new
 * one.
 */
#include "sim/sr/reader_engine.h"

#include <algorithm>
#include <cstring>

#include "SRIDCardReader/codec/des3.h"
#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/protocol/session_crypto.h"
#include "SRIDCardReader/protocol/tlv.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "records/id2txt.h"
#include "sim/serialgatt/card_reply.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kKindDeclared{"sr.sim.reader.kind", nullptr};
const platform::SettingDeclaration kCardDeclared{"sr.sim.reader.card", nullptr};
const platform::SettingDeclaration kDnDeclared{"sr.sim.reader.dn", nullptr};
const platform::SettingDeclaration kVoltageDeclared{"sr.sim.reader.voltage", 4.05, {0, 10}};
const platform::SettingDeclaration kApduDeclared{"sr.sim.reader.apdu", nullptr};
const platform::SettingDeclaration kSerialDeclared{"sr.sim.reader.serial", nullptr};
const platform::SettingDeclaration kFactoryDeclared{"sr.sim.reader.factory", nullptr};
const platform::SettingDeclaration kFaultDeclared{"sr.sim.reader.fault", nullptr};
const platform::SettingDeclaration kNocardDeclared{"sr.sim.reader.noCard", nullptr};
// Declared without a value; fromSettings registers the default when the key is absent.
const platform::SettingDeclaration kReaderKeyDeclared{"sr.sim.reader.readerKey", nullptr, /*secret=*/true};
}  // namespace

namespace sim::sr {

namespace {

struct FaultName {
  Fault fault;
  const char* name;
};
// Read in both directions, by faultFromText and toText. A Fault left out of this table cannot be
// set by name and prints as "none".
constexpr FaultName kFaults[] = {
    {Fault::None, "none"},           {Fault::Silence, "silence"},
    {Fault::DropMidReply, "dropMidReply"}, {Fault::JustBefore2s, "justBefore2s"},
    {Fault::JustAfter2s, "justAfter2s"},   {Fault::Torn, "torn"},
    {Fault::OverLong, "overLong"},   {Fault::Split, "split"},
    {Fault::WrongLength, "wrongLength"},   {Fault::First0x20, "first0x20"},
    {Fault::Empty55, "empty55"},     {Fault::StatusNonZero, "statusNonZero"},
    {Fault::StatusBit7, "statusBit7"},     {Fault::StatusZero, "statusZero"},
    {Fault::Sw6A82, "sw6A82"},       {Fault::WrongSessionKey, "wrongSessionKey"},
    {Fault::BadPadding, "badPadding"},     {Fault::ShortInfo, "shortInfo"},
    {Fault::MissingTag, "missingTag"},     {Fault::ShortCardAnswer, "shortCardAnswer"},
};

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::optional<Bytes> hexBytes(const std::string& s) { return ::sr::HexUtil::hexStringToByte(s); }

// Writes the tag, a length in one of three forms, then the value. 16 bytes give length 10, 200
// bytes give 81 C8 and 1280 bytes give 82 05 00. The longest form has two length bytes, so a value
// must stay below 65536 bytes.
void appendTlv(Bytes& out, std::uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  const std::size_t n = value.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
}

// Fixed-width field: a longer text is cut to n bytes without a terminator, a shorter one is filled
// with zeros.
Bytes padTo(const std::string& s, std::size_t n) {
  Bytes b(n, 0);
  std::memcpy(b.data(), s.data(), std::min(n, s.size()));
  return b;
}

}  // namespace

Fault faultFromText(const std::string& text) {
  for (const auto& f : kFaults)
    if (text == f.name) return f.fault;
  platform::logWarn("sr.sim.reader.fault: unknown fault \"" + text + "\", using none");
  return Fault::None;
}

const char* toText(Fault f) {
  for (const auto& x : kFaults)
    if (x.fault == f) return x.name;
  return "none";
}

// XORs the data into n bytes, wrapping round, so the result depends on the whole input. 01 02 03
// 04 05 folded to 2 gives 07 06 (01^03^05 and 02^04). Empty data gives n zeros, and the early
// return for n of 0 avoids a modulo by zero.
Bytes foldTo(const Bytes& data, std::size_t n) {
  Bytes out(n, 0);
  if (n == 0) return out;
  for (std::size_t i = 0; i < data.size(); ++i) out[i % n] ^= data[i];
  return out;
}

// Starts from the struct's defaults and lays each setting over them. A value of the wrong type is
// logged and the default kept, so a bad settings file still yields a usable reader.
ReaderConfig ReaderConfig::fromSettings() {
  auto& s = platform::settings();
  ReaderConfig c;
  const auto warnType = [](const char* key) {
    platform::logWarn(std::string("setting ") + key + " has the wrong type; using the default");
  };
  const nlohmann::json kindValue = s.get("sr.sim.reader.kind");
  const std::string kind = kindValue.is_string() ? kindValue.get<std::string>() : "sr";
  if (!kindValue.is_null() && !kindValue.is_string()) warnType("sr.sim.reader.kind");
  if (kind == "telecom") c.kind = Kind::Telecom;
  else if (kind != "sr") warnType("sr.sim.reader.kind");
  const nlohmann::json card = s.get("sr.sim.reader.card");
  c.id2Txt = records::buildId2Txt(card.is_object() ? sim::serialgatt::cardFromJson(card)
                                                   : sim::serialgatt::defaultCard());
  c.portrait = sim::serialgatt::fakePortraitRecord();
  // The literal is valid hex, so the result can be dereferenced unchecked; the setting's text
  // below is checked first.
  c.dn = *hexBytes("0123456789ABCDEF0123456789ABCDEF");
  if (s.contains("sr.sim.reader.dn")) {
    auto dn = hexBytes(s.getString("sr.sim.reader.dn"));
    if (dn) c.dn = *dn; else warnType("sr.sim.reader.dn");
  }
  c.voltage = s.getDouble("sr.sim.reader.voltage", c.voltage);
  const nlohmann::json apdu = s.get("sr.sim.reader.apdu");
  if (apdu.is_object()) {
    // Key and value are both hex text, the command and its response. A bad entry is skipped on its
    // own and the others still load.
    for (const auto& [k, val] : apdu.items()) {
      auto a = hexBytes(k);
      auto r = val.is_string() ? hexBytes(val.get<std::string>()) : std::nullopt;
      if (a && r) c.apdu[*a] = *r; else warnType("sr.sim.reader.apdu");
    }
  }
  // An absent or null setting falls back silently; only a present value of another type is logged.
  const auto text = [&](const char* key, std::string fallback) {
    const nlohmann::json v = s.get(key);
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_null()) warnType(key);
    return fallback;
  };
  c.serial = text("sr.sim.reader.serial", c.serial);
  c.factory = text("sr.sim.reader.factory", c.factory);
  // Either branch leaves the key marked secret, whether it comes from the default or from the
  // settings file, and this happens before the value is read.
  if (!s.contains("sr.sim.reader.readerKey"))
    s.registerDefault("sr.sim.reader.readerKey", ::sr::kReaderKeyMaskDefault, true);
  else
    s.markSecret("sr.sim.reader.readerKey");
  auto rk = hexBytes(s.getString("sr.sim.reader.readerKey"));
  // The copy below writes as many bytes as rk holds, so a key of any other length than 16 has to
  // be replaced before it.
  if (!rk || rk->size() != 16) {
    warnType("sr.sim.reader.readerKey");
    rk = hexBytes(::sr::kReaderKeyMaskDefault);
  }
  std::copy(rk->begin(), rk->end(), c.readerKey.begin());
  c.fault = faultFromText(text("sr.sim.reader.fault", "none"));
  const nlohmann::json noCard = s.get("sr.sim.reader.noCard");
  if (noCard.is_boolean()) c.noCard = noCard.get<bool>();
  else if (!noCard.is_null()) warnType("sr.sim.reader.noCard");
  c.simCard = simCardFromSettings();
  return c;
}

// simCard_ is built from cfg_, not from the moved-from parameter, so cfg_ must be declared before
// simCard_ in the class. value6 has to be 24 bytes, since key derivation reads it through a bare
// pointer; any other size is replaced by the run A0 to B7. The initial session key stays in force
// until a type 06 request derives another.
ReaderEngine::ReaderEngine(ReaderConfig config)
    : cfg_(std::move(config)), simCard_(std::make_shared<SimCard>(cfg_.simCard)) {
  if (cfg_.value6.size() != 24) {
    cfg_.value6.resize(24);
    for (std::size_t i = 0; i < 24; ++i) cfg_.value6[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  sessionKey_ = ::sr::initialSessionKey();
}

ReaderConfig ReaderEngine::config() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cfg_;
}
void ReaderEngine::setFault(Fault f) {
  std::lock_guard<std::mutex> lk(mu_);
  cfg_.fault = f;
}
void ReaderEngine::setNoCard(bool v) {
  std::lock_guard<std::mutex> lk(mu_);
  cfg_.noCard = v;
}
void ReaderEngine::setVoltage(double volts) {
  std::lock_guard<std::mutex> lk(mu_);
  cfg_.voltage = volts;
}
// The serial is an input of the session key, but a change here does not touch the current key; the
// next type 06 request derives from the new serial.
void ReaderEngine::setSerial(const std::string& serial) {
  std::lock_guard<std::mutex> lk(mu_);
  cfg_.serial = serial;
}
void ReaderEngine::setA4Length(std::size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  cfg_.a4Length = n;
}
// The lookup key is the data of a 0x12 command for an Sr reader, and the whole relay payload,
// after decryption, for a Telecom one. An existing entry is overwritten.
void ReaderEngine::setApdu(const Bytes& apdu, const Bytes& response) {
  std::lock_guard<std::mutex> lk(mu_);
  cfg_.apdu[apdu] = response;
}
::sr::SessionKey ReaderEngine::sessionKey() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sessionKey_;
}
std::vector<Bytes> ReaderEngine::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

std::vector<std::string> ReaderEngine::violations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return violations_;
}

// Called with mu_ already held, so it must not lock. Keeps the latest 64 entries, dropping the
// oldest.
void ReaderEngine::violation(std::string what) {
  if (violations_.size() >= 64) violations_.erase(violations_.begin());
  violations_.push_back(std::move(what));
}

// answer() takes and releases mu_ itself, and the mutex is not recursive, so the lock here may
// only be taken once it has returned.
std::optional<Delivery> ReaderEngine::onRequest(const Bytes& request) {
  auto reply = answer(request);
  if (!reply) return std::nullopt;
  std::lock_guard<std::mutex> lk(mu_);
  // Tested after answer(), so a silent reader still logs the request and still changes its session
  // key on type 06.
  if (cfg_.fault == Fault::Silence) return std::nullopt;
  return shape(std::move(*reply));
}

std::optional<Bytes> ReaderEngine::answer(const Bytes& request) {
  std::lock_guard<std::mutex> lk(mu_);
  if (received_.size() >= kReceivedLimit) received_.erase(received_.begin());
  received_.push_back(request);
  // Both answer functions read req[0] without a check and rely on this test.
  if (request.empty()) return std::nullopt;
  if (cfg_.kind == ReaderConfig::Kind::Sr) return answerSr(request);
  return answerTelecom(request);
}

// Applies the faults that concern a finished reply. It relies on the reply not being empty:
// srReply builds at least 7 bytes and typedReply at least 5.
Delivery ReaderEngine::shape(Bytes r) const {
  Delivery d;
  const std::size_t half = std::max<std::size_t>(1, r.size() / 2);
  switch (cfg_.fault) {
    case Fault::DropMidReply:
      d.pieces.push_back(Bytes(r.begin(), r.begin() + half));
      d.dropLinkAfter = true;
      return d;
    case Fault::JustBefore2s: d.delay = std::chrono::milliseconds(1900); break;
    case Fault::JustAfter2s: d.delay = std::chrono::milliseconds(2100); break;
    case Fault::Torn: r.resize(half); break;
    case Fault::OverLong: r.push_back(0x00); break;
    case Fault::Split: {
      // Cut points at one and two thirds: a 7-byte reply is cut at 2 and 4, giving pieces of 2, 2
      // and 3 bytes.
      const std::size_t a = r.size() / 3, b = 2 * r.size() / 3;
      d.pieces = {Bytes(r.begin(), r.begin() + a), Bytes(r.begin() + a, r.begin() + b),
                  Bytes(r.begin() + b, r.end())};
      d.gap = std::chrono::milliseconds(200);
      return d;
    }
    case Fault::WrongLength:
      if (r.size() >= 4) {
        // The first byte tells the framings apart. Types up to 10 carry a big-endian length, 55
        // frames a little-endian one. Both bytes are rewritten so that a carry is kept, as in 00
        // FF becoming 01 00.
        if (r[0] > 10) {
          const unsigned v = (r[2] | r[3] << 8) + 1;
          r[2] = static_cast<std::uint8_t>(v);
          r[3] = static_cast<std::uint8_t>(v >> 8);
        } else {
          const unsigned v = (r[2] << 8 | r[3]) + 1;
          r[2] = static_cast<std::uint8_t>(v >> 8);
          r[3] = static_cast<std::uint8_t>(v);
        }
      }
      break;
    case Fault::First0x20: r[0] = 0x20; break;
    case Fault::Empty55: r = {0x55, 0xAA, 0x00, 0x00, 0x00}; break;
    // The remaining faults change content and have already acted while the reply was built.
    default: break;
  }
  d.pieces.push_back(std::move(r));
  return d;
}

// --- the SR command set ---------------------------------------------------------

Bytes ReaderEngine::srReply(std::uint8_t cmd, std::uint8_t status, const Bytes& data) const {
  // The length counts command, status and data, but not the header or the check byte. Command 91
  // with status 00 and no data becomes 55 AA 02 00 91 00 91, where the check byte is the XOR of
  // command, status and data.
  Bytes out = {0x55, 0xAA, static_cast<std::uint8_t>((data.size() + 2) & 0xFF),
               static_cast<std::uint8_t>((data.size() + 2) >> 8), cmd, status};
  out.insert(out.end(), data.begin(), data.end());
  std::uint8_t check = cmd ^ status;
  for (auto b : data) check ^= b;
  out.push_back(check);
  return out;
}

std::optional<Bytes> ReaderEngine::answerSr(const Bytes& req) {
  if (req[0] <= 10) return std::nullopt;  // type-prefixed frames: not ours
  // Seven bytes is a frame without data; the minimum keeps the data range below, from byte 6 up to
  // the check byte, valid.
  if (req.size() < 7 || req[0] != 0x55 || req[1] != 0xAA) return std::nullopt;
  const std::size_t total = static_cast<std::size_t>(req[2] | req[3] << 8) + 5;
  if (total != req.size()) return std::nullopt;
  const std::uint8_t cmd = req[4];
  const Bytes data(req.begin() + 6, req.end() - 1);
  std::uint8_t check = req[4] ^ req[5];
  for (auto b : data) check ^= b;
  // Unlike a malformed frame, which gets no answer, a wrong check byte is recorded and answered
  // with status 01.
  if (check != req.back()) {
    violation("bad check byte");
    return srReply(cmd, 0x01, {});
  }
  const std::uint8_t st = cfg_.fault == Fault::StatusNonZero ? 0x01 : 0x00;
  switch (cmd) {
    case 0x11: {
      // The card in the slot answers; the reader reports its configured ATR.
      const auto slot = answerSlotCommand(*simCard_, cmd, data);
      // A failure reported by the slot goes out as it is; st applies only when the slot succeeded.
      if (slot->status != 0) return srReply(cmd, slot->status, {});
      return srReply(cmd, st, cfg_.atr);
    }
    case 0x12: {
      auto it = cfg_.apdu.find(data);
      // A configured response comes first, then the card in the slot. Under Sw6A82 the slot is not
      // asked at all, and the 6D 00 below is merely a placeholder that the fault overwrites.
      if (it == cfg_.apdu.end() && cfg_.fault != Fault::Sw6A82) {
        const auto slot = answerSlotCommand(*simCard_, cmd, data);
        return srReply(cmd, slot->status != 0 ? slot->status : st, slot->data);
      }
      Bytes resp = it != cfg_.apdu.end() ? it->second : Bytes{0x6D, 0x00};
      if (cfg_.fault == Fault::Sw6A82) resp = {0x6A, 0x82};
      return srReply(cmd, st, resp);
    }
    case 0x19:
      // The card in the slot is still given the command, but its result has no influence on the
      // reply.
      answerSlotCommand(*simCard_, cmd, data);
      return srReply(cmd, st, {});
    case 0x26: return srReply(cmd, st, textBytes(cfg_.version));
    case 0x28: return srReply(cmd, st, textBytes(cfg_.serial));
    case 0x90:
      if (cfg_.noCard) return srReply(cmd, 0x80, {});
      return srReply(cmd, st, Bytes{0x5A, 0x17, 0x00, 0x00, 0x3C, 0x01, 0x02, 0x03});
    case 0x91: case 0x92: return srReply(cmd, st, {});
    case 0xA4:
      if (cfg_.noCard) return srReply(cmd, 0x80, {});
      // The answer is derived from the request's data, so different requests normally get
      // different answers of the same a4Length bytes.
      return srReply(cmd, st, foldTo(data, cfg_.a4Length));
    case 0xA5: {
      if (cfg_.noCard) return srReply(cmd, 0x80, {});
      // Three fields joined without tags or lengths, so their order is part of the format; the
      // telecom reader wraps the same fields in B5, B6 and B7.
      Bytes out = cfg_.id2Txt;
      out.insert(out.end(), cfg_.portrait.begin(), cfg_.portrait.end());
      out.insert(out.end(), cfg_.dn.begin(), cfg_.dn.end());
      return srReply(cmd, st, out);
    }
    case 0xF4: {
      // Sent as a 32-bit float, lowest byte first whatever the host's byte order: 4.05 is 4081999A
      // and goes out as 9A 99 81 40.
      const float v = static_cast<float>(cfg_.voltage);
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return srReply(cmd, st, Bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                    static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)});
    }
    default: return srReply(cmd, 0x01, {});
  }
}

// --- the telecom reader -----------------------------------------------------------

Bytes ReaderEngine::typedReply(std::uint8_t type, std::uint8_t status, const Bytes& payload) const {
  // The total covers the 4-byte header, the payload and the closing 00, so a 24-byte payload gives
  // 29, sent as 00 1D. The last byte is a constant, not a checksum.
  const std::size_t total = payload.size() + 5;
  Bytes out = {type, status, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0x00);
  return out;
}

// Encrypts a relay reply under the current session key. Two faults act here: one flips a bit in a
// local copy of the key, leaving sessionKey_ intact, the other bypasses sessionEncrypt to control
// the padding.
Bytes ReaderEngine::seal(Bytes plain) const {
  ::sr::SessionKey key = sessionKey_;
  if (cfg_.fault == Fault::WrongSessionKey) key[0] ^= 0x80;  // not a parity bit
  const std::size_t n = plain.size();
  if (cfg_.fault == Fault::BadPadding) {
    // Zero-filled to whole blocks, with a last block ending in 0: pad byte 0.
    plain.resize(n + 8 - n % 8, 0);
    // The resize added 1 to 8 zeros, 29 bytes growing to 32 and 16 to 24, so the last byte is
    // filler and no data is lost.
    plain.back() = 0;
    ::sr::Des3Context ctx;
    ::sr::des3SetEncKey(ctx, key.data(), 24);
    ::sr::des3CbcEncrypt(ctx, plain.data(), static_cast<int>(plain.size()), plain.data());
    return plain;
  }
  // Makes room for up to a full block of padding; sessionEncrypt gets both the data length and
  // this capacity. A negative result is turned into an empty payload.
  plain.resize(n + 8);
  const int len = ::sr::sessionEncrypt(key, plain.data(), n, plain.size());
  plain.resize(static_cast<std::size_t>(std::max(len, 0)));
  return plain;
}

std::optional<Bytes> ReaderEngine::answerTelecom(const Bytes& req) {
  // Five bytes are the header plus the last byte, the least that the payload range further down
  // needs.
  if (req[0] > 10 || req.size() < 5) return std::nullopt;  // 55 AA frames: not ours
  const std::uint8_t type = req[0];
  const std::uint8_t ok = cfg_.fault == Fault::StatusNonZero ? 0x02
                          : cfg_.fault == Fault::StatusBit7  ? 0x81
                                                             : 0x01;
  const bool shortInfo = cfg_.fault == Fault::ShortInfo;
  // Builds a fixed-width text field; under ShortInfo it is cut to 3 bytes, less than the narrowest
  // field, which has 5.
  const auto info = [&](const std::string& text, std::size_t width) {
    Bytes b = padTo(text, width);
    if (shortInfo) b.resize(3);
    return b;
  };
  switch (type) {
    case 0x01: return typedReply(type, ok, info(cfg_.factory, 5));
    case 0x02: return typedReply(type, ok, info(cfg_.hwVersion, 8));
    case 0x03: return typedReply(type, ok, info(cfg_.model, 7));
    case 0x04: return typedReply(type, ok, info(cfg_.serial, 25));
    case 0x05: return typedReply(type, ok, info(cfg_.productDate, 9));
    case 0x06: {
      Bytes v = cfg_.value6;
      if (shortInfo) v.resize(16);
      // The reader derives its session key as the app does.
      const Bytes sn = padTo(cfg_.serial, 25);
      // Uses the full 24 bytes of cfg_.value6 even when ShortInfo has cut the copy being sent. The
      // serial is zero-filled to 25 bytes, exactly as type 04 reports it, so both sides derive
      // from the same bytes.
      sessionKey_ = ::sr::deriveSessionKey(cfg_.readerKey, cfg_.value6.data(), sn.data());
      return typedReply(type, ok, v);
    }
    case 0x08: {
      // An absent card is shown by 26 zero bytes, not by the status, which stays ok.
      if (cfg_.noCard) return typedReply(type, ok, Bytes(26, 0));
      Bytes p;
      appendTlv(p, 0xB1, Bytes{0x5A, 0x17, 0x00, 0x00, 0x3C, 0x01, 0x02, 0x03});
      // The B1 entry takes 10 bytes and B2 another 18, so a normal payload is 28 bytes. Without B2
      // it is filled with EE to 27.
      if (cfg_.fault != Fault::MissingTag) appendTlv(p, 0xB2, Bytes(16, 0x42));
      else p.resize(27, 0xEE);  // still long enough to count as a card answer
      if (cfg_.fault == Fault::ShortCardAnswer) p.resize(25, 0xEE);  // a 30-byte reply
      return typedReply(type, ok, p);
    }
    case 0x0A: return typedReply(type, ok, {});
    case 0x0B: return typedReply(type, 0x01, {});
    case 0x09: break;
    default: return typedReply(type, 0x02, {});
  }
  // The relay: the payload between the header and the last byte.
  const std::size_t total = static_cast<std::size_t>(req[2] << 8 | req[3]);
  // Only the relay has its length field checked; the types above were answered without looking at
  // it.
  if (total != req.size()) {
    violation("relay length field disagrees");
    return typedReply(type, 0x82, {});
  }
  Bytes payload(req.begin() + 4, req.end() - 1);
  if (payload.empty()) return typedReply(type, 0x82, {});
  const std::uint8_t first = payload[0];
  // These three commands travel unencrypted. Anything else is taken as sealed and is decrypted in
  // place.
  const bool plain = first == 0x01 || first == 0x02 || first == 0x03;
  if (!plain) {
    // Works only with the key the sender used, so a type 06 request in between makes payloads
    // sealed under the earlier key unreadable.
    const int n = ::sr::sessionDecrypt(sessionKey_, payload.data(), payload.size());
    if (n < 0) {
      violation("sealed payload does not decrypt");
      return typedReply(type, 0x82, {});
    }
    payload.resize(static_cast<std::size_t>(n));
    if (payload.empty()) return typedReply(type, 0x82, {});
  }
  // The bytes after the command byte; the payload is known not to be empty here.
  const Bytes input(payload.begin() + 1, payload.end());
  const bool second = cfg_.fault != Fault::MissingTag;
  // Builds the card data for step 1, 2 or 3, shared by the plain and the sealed commands.
  // MissingTag leaves out the second entry of the step, while step 3 still sends B7. Step 2 folds
  // the command's input, so its B3 value follows the request.
  const auto cardTlv = [&](std::uint8_t k) {
    Bytes p;
    if (k == 1) {
      appendTlv(p, 0xB1, Bytes{0x5A, 0x17, 0x00, 0x00, 0x3C, 0x01, 0x02, 0x03});
      if (second) appendTlv(p, 0xB2, Bytes(16, 0x42));
    } else if (k == 2) {
      appendTlv(p, 0xB3, foldTo(input, cfg_.a4Length));
      if (second) appendTlv(p, 0xB4, kCardChallenge);
    } else {
      appendTlv(p, 0xB5, cfg_.id2Txt);
      if (second) appendTlv(p, 0xB6, cfg_.portrait);
      appendTlv(p, 0xB7, cfg_.dn);
      if (!cfg_.extra.empty()) appendTlv(p, 0xB8, cfg_.extra);
    }
    return p;
  };
  // Success is 00 for plain commands and APDUs, but 01 for the sealed F1 to F3, which is why those
  // pick their own status below.
  const std::uint8_t relayOk = cfg_.fault == Fault::StatusBit7 ? 0x80 : 0x00;
  // Reads payload[0] again, since decryption has replaced the byte that was tested as first.
  switch (payload[0]) {
    case 0x01: case 0x02: case 0x03:
      return typedReply(type, relayOk, cardTlv(payload[0]));
    case 0xF1: case 0xF2: case 0xF3: {
      const std::uint8_t st = cfg_.fault == Fault::StatusZero ? 0x00 : 0x01;
      // The low four bits select the step, so F2 gives the data of step 2, here sealed.
      return typedReply(type, st, seal(cardTlv(payload[0] & 0x0F)));
    }
    default: {
      // Any other payload is taken as an APDU and looked up whole. Without an entry the answer is
      // 90 00, or eight fixed bytes and 90 00 when the second byte is 84. Sw6A82 is applied last
      // and overrides even a configured response.
      auto it = cfg_.apdu.find(payload);
      Bytes resp = it != cfg_.apdu.end() ? it->second : Bytes{0x90, 0x00};
      if (it == cfg_.apdu.end() && payload.size() >= 2 && payload[1] == 0x84)
        resp = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x90, 0x00};  // GET CHALLENGE
      if (cfg_.fault == Fault::Sw6A82) resp = {0x6A, 0x82};
      return typedReply(type, relayOk, seal(resp));
    }
  }
}

}  // namespace sim::sr
