// btreader: the telecom readers' steps. Each talks to the reader in
// type-prefixed frames through the primitive, under the triple-DES session
// layer, and answers the relay with a DataPackage frame whose data are partly
// SM4-encrypted under the step key.
#include <algorithm>
#include <cstring>

#include "SRIDCardReader/protocol/btreader.h"
#include "SRIDCardReader/protocol/btreader_telecom_state.h"
#include "SRIDCardReader/protocol/reader_commands.h"
#include "SRIDCardReader/protocol/session_crypto.h"
#include "SRIDCardReader/codec/sm4.h"
#include "platform/log.h"

namespace sr {

namespace {

constexpr std::size_t kRelayReply = 3000;   // the relay's reply buffer
constexpr std::size_t kMaxPayload = 4092;   // the relay's payload
// Upper bound on how much of the type 1 payload read_dlwx0ResponseReslen examines for the factory
// prefix that selects the mode.
constexpr std::size_t kFactoryName = 64;
// The last byte of an answer frame, where an SR frame has its XOR check: FF from plainStep and the
// mode 0 paths, FE from tlvStep and read_dlwx0ResponseReslen.
constexpr std::uint8_t kPlainLast = 0xFF;
constexpr std::uint8_t kSealedLast = 0xFE;

// Decides whether a relay payload passes through the session cipher and how its reply is judged.
// The numbers cross relayClassOf and relayReply as plain ints, so both sides must keep them in
// step.
enum class RelayClass { Plain = 0, Sealed = 1, Card = 2 };

// The first byte alone decides, so a payload beginning with 02 skips encryption whatever follows
// it, while 00 84 00 00 08 is a card command. The length is tested first because an empty payload
// has no byte to look at.
RelayClass classOf(const std::uint8_t* payload, std::size_t len) {
  if (len == 0) return RelayClass::Card;
  switch (payload[0]) {
    case 0x01: case 0x02: case 0x03: return RelayClass::Plain;
    case 0xF1: case 0xF2: case 0xF3: return RelayClass::Sealed;
    default: return RelayClass::Card;
  }
}

// Bit 0 must be set and bit 7 clear: 01 passes, 00 and 81 do not.
bool statusAccepted(std::uint8_t status) { return (status & 0x01) && !(status & 0x80); }

std::size_t roundDown16(std::size_t n) { return n & ~std::size_t{15}; }

}  // namespace

// Unwraps one relay reply into response and returns 0, or a negative code that depends on the
// class. Plain data are copied as received; the other two classes are decrypted in place with the
// session key, so response must hold the encrypted length, not just the decrypted one.
int relayReply(int relayClass, const SessionKey& key, const std::uint8_t* reply, std::size_t rlen,
               std::span<std::uint8_t> response, std::uint16_t* response_len) {
  const auto cls = static_cast<RelayClass>(relayClass);
  const int fail = cls == RelayClass::Plain ? -1 : -3;
  if (rlen < 5) return fail;
  const std::uint8_t status = reply[1];
  // A Sealed reply needs status 01 exactly; the other classes only need bit 7 clear, so 00 is
  // accepted for them.
  if (cls == RelayClass::Sealed ? status != 1 : (status & 0x80) != 0) return fail;
  // Four header bytes and one trailing byte surround the payload: a 21-byte reply carries 16. The
  // check on rlen above keeps this subtraction from wrapping.
  const std::size_t plen = rlen - 5u;
  if (plen > response.size()) return -1;
  if (plen > 0) std::memcpy(response.data(), reply + 4, plen);
  if (cls == RelayClass::Plain) {
    *response_len = static_cast<std::uint16_t>(plen);
    return 0;
  }
  const int m = sessionDecrypt(key, response.data(), plen);
  if (m < 0) return -3;
  *response_len = static_cast<std::uint16_t>(m);
  // A card command succeeds only if the decrypted reply ends in the status word 90 00. Those two
  // bytes stay in response and are counted in the length. The length is stored before this test,
  // so callers must go by the return value, not by a nonzero length.
  if (cls == RelayClass::Card && !(m >= 2 && response[m - 2] == 0x90 && response[m - 1] == 0x00))
    return -1;
  return 0;
}

int relayClassOf(const std::uint8_t* payload, std::size_t length) {
  return static_cast<int>(classOf(payload, length));
}

int btreader::setKey(const std::uint8_t key[16]) {
  const Key16 mask = readerKeyMask();
  std::lock_guard<std::recursive_mutex> lk(telecomMu_);
  // The key is kept XORed with the mask, and read_dlwx0ResponseReslen derives the session key from
  // that form. A new key therefore takes effect at the next read_dlwx0ResponseReslen, not in a
  // session already derived.
  for (int i = 0; i < 16; ++i) telecom_->readerKey[i] = key[i] ^ mask[i];
  return 0;
}

std::int32_t btreader::readerMode() const {
  std::lock_guard<std::recursive_mutex> lk(telecomMu_);
  return telecom_->mode;
}

SessionKey btreader::sessionKey() const {
  std::lock_guard<std::recursive_mutex> lk(telecomMu_);
  return telecom_->sessionKey;
}

// --- the relay primitive -----------------------------------------------------

int btreader::trans_idApdulenResponseResponse_len(const std::uint8_t* payload,
                                                  std::uint16_t apdulen,
                                                  std::span<std::uint8_t> response,
                                                  std::uint16_t* response_len) {
  // The steps call this with telecomMu_ already held, which is why the mutex is recursive. Holding
  // it over the whole exchange keeps the session key the same for encrypting the request and
  // decrypting the reply.
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  const RelayClass cls = classOf(payload, apdulen);
  const int fail = cls == RelayClass::Plain ? -1 : -3;
  if (apdulen > kMaxPayload) return -1;

  // Room for the 4-byte header, the largest payload, 8 bytes of growth under encryption and the
  // trailing 00. The payload is placed at offset 4 first so that it can be encrypted where it
  // lies.
  Bytes frame(4 + kMaxPayload + 8 + 1, 0);
  if (apdulen > 0) std::memcpy(frame.data() + 4, payload, apdulen);
  std::size_t n = apdulen;
  if (cls != RelayClass::Plain) {
    const int e = sessionEncrypt(telecom_->sessionKey, frame.data() + 4, apdulen, kMaxPayload + 8);
    if (e < 0) return -1;
    n = static_cast<std::size_t>(e);
  }
  // The total counts the header and the trailing byte and goes high byte first, after encryption
  // has fixed n. The one-byte payload 01 becomes 09 00 00 06 01 00.
  const std::size_t total = n + 5;
  frame[0] = 0x09;
  frame[1] = 0x00;
  frame[2] = static_cast<std::uint8_t>(total >> 8);
  frame[3] = static_cast<std::uint8_t>(total);
  frame[4 + n] = 0x00;

  std::vector<std::uint8_t> reply(kRelayReply);
  std::uint16_t rlen = 0;
  const int r = send_cmd_to_readerPara_lenResponseResponse_len(frame.data(),
                                                               static_cast<std::uint16_t>(total),
                                                               reply, &rlen);
  if (r != 0 || rlen < 5) return fail;
  return relayReply(static_cast<int>(cls), telecom_->sessionKey, reply.data(), rlen, response,
                    response_len);
}

// --- the answer frame ----------------------------------------------------------

int btreader::answerFrame(std::uint8_t cmdByte, std::uint8_t last, const std::uint8_t* data,
                          std::size_t dataLen, std::size_t smSpan, std::span<std::uint8_t> out,
                          std::uint16_t* outlen) {
  // Seven bytes surround the data: six in front and the last byte. The length field, low byte
  // first, counts only the command, the status and the data: 20 data bytes give 16 00 and a
  // 27-byte frame.
  const std::size_t total = dataLen + 7;
  if (total > out.size() || total > 0xFFFF) return -1;
  // The SM4 span may reach past the frame: encrypt in a buffer with room
  // (zeros past the frame) and hand back only the frame's bytes.
  Bytes work(total + 16, 0);
  work[0] = 0x55;
  work[1] = 0xAA;
  work[2] = static_cast<std::uint8_t>((dataLen + 2) & 0xFF);
  work[3] = static_cast<std::uint8_t>((dataLen + 2) >> 8);
  work[4] = cmdByte;
  work[5] = 0x00;
  if (dataLen > 0) std::memcpy(work.data() + 6, data, dataLen);
  work[6 + dataLen] = last;
  if (smSpan > 0) {
    // The work buffer holds dataLen + 23 bytes, so a span starting at offset 6 may exceed the data
    // by up to 17 bytes before it is refused.
    if (6 + smSpan > work.size()) return -1;
    const Key16 key = stepKey();
    Sm4Context ctx;
    if (sm4SetKeyEnc(ctx, key.data()) != 0 ||
        sm4CryptEcb(ctx, SM4_ENCRYPT, static_cast<int>(smSpan), work.data() + 6,
                    work.data() + 6) != 0)
      return -1;
  }
  // Copied only once encryption has succeeded, so a failed call leaves out and outlen untouched.
  std::memcpy(out.data(), work.data(), total);
  *outlen = static_cast<std::uint16_t>(total);
  return 0;
}

// Puts the step byte in front of the input and relays both. That byte also picks the relay class:
// 01 to 03 travel plain, F1 to F3 under the session key.
int btreader::relayStep(std::uint8_t first, const std::uint8_t* in, std::size_t inlen,
                        std::size_t maxIn, std::span<std::uint8_t> resp, std::uint16_t* rlen) {
  if (inlen > maxIn) return -1;
  Bytes payload(1 + inlen);
  payload[0] = first;
  if (inlen > 0) std::memcpy(payload.data() + 1, in, inlen);
  return trans_idApdulenResponseResponse_len(payload.data(),
                                             static_cast<std::uint16_t>(payload.size()), resp, rlen);
}

// Relays one plain step and wraps the reply data, unchanged in layout, in an answer frame for the
// server.
int btreader::plainStep(std::uint8_t first, const std::uint8_t* in, std::size_t inlen,
                        std::size_t maxIn, std::uint8_t cmdByte, std::size_t maxData,
                        std::span<std::uint8_t> out, std::uint16_t* outlen) {
  std::vector<std::uint8_t> resp(kRelayReply);
  std::uint16_t rlen = 0;
  if (relayStep(first, in, inlen, maxIn, resp, &rlen) != 0) return -1;
  if (rlen > maxData) return -1;
  // Only whole 16-byte blocks are encrypted, and only from 19 bytes on: 18 bytes stay clear, 19
  // give a span of 16, and 40 give 32 with the last 8 left clear.
  const std::size_t span = rlen >= 19 ? roundDown16(rlen) : 0;
  return answerFrame(cmdByte, kPlainLast, resp.data(), rlen, span, out, outlen);
}

// Relays one sealed step and rebuilds its reply under the server's tags: each pair in tags names
// the tag to find in the reply and the tag to write, and the pairs' order is the order in the
// answer. It builds in the shared request buffer, so the caller must hold telecomMu_.
int btreader::tlvStep(std::uint8_t first, const std::uint8_t* in, std::size_t inlen,
                      std::size_t maxIn, std::uint8_t cmdByte, const std::uint16_t (*tags)[2],
                      std::size_t ntags, bool lastOptional, std::size_t maxData,
                      std::span<std::uint8_t> out, std::uint16_t* outlen) {
  std::vector<std::uint8_t> resp(kRelayReply);
  std::uint16_t rlen = 0;
  if (relayStep(first, in, inlen, maxIn, resp, &rlen) != 0) return -1;
  TlvBuffer& req = telecom_->request;
  req.clear();
  for (std::size_t i = 0; i < ntags; ++i) {
    const auto found = tlvFind(tags[i][0], resp.data(), rlen);
    const bool optional = lastOptional && i + 1 == ntags;
    // Only the last tag can be left out. A missing tag elsewhere is still written, with length 0,
    // so the server sees each of the other entries.
    if (optional && (!found || found->length == 0)) continue;
    const std::uint8_t* value = found ? resp.data() + found->offset : nullptr;
    if (req.tlvAppend(tags[i][1], found ? found->length : 0, value) != 0) return -1;
  }
  if (req.used > maxData) return -1;
  const std::size_t span = req.used >= 19 ? roundDown16(req.used) : 0;
  return answerFrame(cmdByte, kSealedLast, req.bytes.data(), req.used, span, out, outlen);
}

int btreader::read11Outlen(std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  return plainStep(0x01, nullptr, 0, 0, cmd::kOpenId, 58, outbuf, outlen);
}

int btreader::read11_1Outlen(std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  static constexpr std::uint16_t kTags[][2] = {{0xB1, 0x90}, {0xB2, 0xA0}};
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  return tlvStep(0xF1, nullptr, 0, 0, cmd::kOpenId, kTags, 2, false, 58, outbuf, outlen);
}

int btreader::read22InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                      std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  return plainStep(0x02, in, inlen, 255, cmd::kAuthId, 250, outbuf, outlen);
}

int btreader::read22_1InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                        std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  static constexpr std::uint16_t kTags[][2] = {{0xB3, 0xA4}, {0xB4, 0xA6}};
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  return tlvStep(0xF2, in, inlen, 63, cmd::kAuthId, kTags, 2, false, 58, outbuf, outlen);
}

int btreader::read33InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                      std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  return plainStep(0x03, in, inlen, 3999, cmd::kReadInfo, 3994, outbuf, outlen);
}

int btreader::read33_1InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                        std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  // B8 is the optional pair here: without it, or with it empty, the answer ends after A3.
  static constexpr std::uint16_t kTags[][2] = {{0xB5, 0xA1}, {0xB6, 0xA2}, {0xB7, 0xA3}, {0xB8, 0xA7}};
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  return tlvStep(0xF3, in, inlen, 4095, cmd::kReadInfo, kTags, 4, true, 4090, outbuf, outlen);
}

// --- the steps -------------------------------------------------------------------

int btreader::infoRequest(std::uint8_t type, Bytes* payload) {
  const Bytes req = typeRequest(type);
  std::vector<std::uint8_t> reply(kRelayReply);
  std::uint16_t len = 0;
  const int r = send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
  // The length is tested before the status byte is read, and it also keeps the range below valid;
  // a 5-byte reply gives an empty payload.
  if (r != 0 || len < 5 || !statusAccepted(reply[1])) return -3;
  payload->assign(reply.begin() + 4, reply.begin() + (len - 1));
  return 0;
}

// Starts a telecom read: collects the device data, derives the session key, asks the reader to
// open the card and sets the mode that the later steps branch on. It has to run before them, since
// they use this key and mode.
int btreader::read_dlwx0ResponseReslen(DevInfo* info, std::span<std::uint8_t> response,
                                       std::uint16_t* reslen) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  Bytes payloads[7];
  for (std::uint8_t type = 1; type <= 6; ++type)
    if (infoRequest(type, &payloads[type]) != 0) return -3;
  // The key derivation reads the type 6 payload through a bare pointer, so its length is checked
  // here. Up to this point a failure leaves info, the session key and the mode as they were.
  if (payloads[6].size() < 24) return -3;

  DevInfo local{};
  // The serial field is needed for the key even when the caller wants no device data, hence the
  // local stand-by.
  DevInfo& di = info ? *info : local;
  // Zeroes the field, then copies what fits. A payload as long as the field or longer leaves no
  // terminating zero.
  const auto fill = [](char* field, std::size_t size, const Bytes& p) {
    std::memset(field, 0, size);
    std::memcpy(field, p.data(), std::min(size, p.size()));
  };
  fill(di.mfrs, sizeof di.mfrs, payloads[1]);
  fill(di.hVer, sizeof di.hVer, payloads[2]);
  fill(di.model, sizeof di.model, payloads[3]);
  fill(di.sn, sizeof di.sn, payloads[4]);
  fill(di.Product_date, sizeof di.Product_date, payloads[5]);
  const std::string factory(payloads[1].begin(),
                            payloads[1].begin() +
                                static_cast<std::ptrdiff_t>(std::min(kFactoryName, payloads[1].size())));

  telecom_->sessionKey = deriveSessionKey(telecom_->readerKey, payloads[6].data(),
                                          reinterpret_cast<const std::uint8_t*>(di.sn));

  const Bytes openReq = typeRequest(0x08);
  std::vector<std::uint8_t> reply(kRelayReply);
  std::uint16_t len = 0;
  const int r = send_cmd_to_readerPara_lenResponseResponse_len(openReq.data(), openReq.size(), reply, &len);
  if (r != 0 || len < 5 || !statusAccepted(reply[1])) return -3;
  const std::uint8_t* p = reply.data() + 4;
  const std::size_t plen = len - 5u;
  // A reply under 31 bytes, or one starting with neither tag, selects mode 0 and still returns 0,
  // but with an empty answer. In that mode read_dlwx1Len builds the open frame from card commands
  // instead.
  if (len < 31 || (p[0] != 0xB1 && p[0] != 0x90)) {
    telecom_->mode = 0;
    *reslen = 0;
    return 0;
  }
  TlvBuffer& req = telecom_->request;
  // With this prefix the reader's data go into the answer as they came and the later steps run
  // plain; otherwise the tags are rewritten and the later steps run sealed.
  if (factory.rfind("X-SR", 0) == 0) {
    telecom_->mode = 1;
    if (req.assign(p, plen) != 0) return -1;
  } else {
    telecom_->mode = 2;
    req.clear();
    static constexpr std::uint16_t kTags[][2] = {{0xB1, 0x90}, {0xB2, 0xA0}};
    for (const auto& t : kTags) {
      const auto found = tlvFind(t[0], p, plen);
      if (req.tlvAppend(t[1], found ? found->length : 0, found ? p + found->offset : nullptr) != 0)
        return -1;
    }
  }
  if (req.used > 194) return -1;
  // The reply is at least 31 bytes here, so the SM4 test always passes.
  const std::size_t span = roundDown16(req.used + 7u);
  return answerFrame(cmd::kOpenId, kSealedLast, req.bytes.data(), req.used, span, response, reslen);
}

// Takes the data out of a server frame, dropping 6 bytes in front and 1 behind, and decrypts the
// whole 16-byte blocks. The rest stays as received: 39 bytes in give 32 decrypted, 30 give 16
// decrypted and 7 as they came. Under 16 data bytes nothing is decrypted and the call still
// succeeds.
int btreader::decryptServerData(const std::uint8_t* in, std::uint16_t inlen, std::size_t maxData,
                                Bytes* data) {
  if (inlen < 7 || inlen - 7u > maxData) return -1;
  data->assign(in + 6, in + inlen - 1);
  const std::size_t span = roundDown16(data->size());
  if (span == 0) return 0;
  const Key16 key = stepKey();
  Sm4Context ctx;
  if (sm4SetKeyDec(ctx, key.data()) != 0) return -1;
  return sm4CryptEcb(ctx, SM4_DECRYPT, static_cast<int>(span), data->data(), data->data());
}

// Carries the server's first answer to the card and returns the reader's reply as an A4 frame.
// Mode 1 passes the data on without decrypting them here; the other modes decrypt first and use
// exactly 15 bytes.
int btreader::read_dlwx2InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                          std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  const std::int32_t mode = telecom_->mode;
  if (mode == 1) {
    if (inlen < 7 || inlen - 7u > 256) return -1;
    return read22InlenOutbufOutlen(in + 6, static_cast<std::uint16_t>(inlen - 7), outbuf, outlen);
  }
  Bytes data;
  if (decryptServerData(in, inlen, 256, &data) != 0 || data.size() < 15) return -1;
  if (mode == 2 || mode == 3) return read22_1InlenOutbufOutlen(data.data(), 15, outbuf, outlen);
  if (mode != 0) return -1;

  TlvBuffer& req = telecom_->request;
  req.clear();
  std::vector<std::uint8_t> resp(kRelayReply);
  std::uint16_t rlen = 0;
  int r = trans_idApdulenResponseResponse_len(data.data(), 15, resp, &rlen);
  if (r != 0) return r;
  // The reply is stored before the next exchange because that one reuses resp. Its length includes
  // the status word.
  if (req.tlvAppend(0xA4, rlen, resp.data()) != 0) return -3;
  static constexpr std::uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  r = trans_idApdulenResponseResponse_len(kGetChallenge, sizeof kGetChallenge, resp, &rlen);
  if (r != 0) return r;
  if (req.tlvAppend(0xA6, rlen, resp.data()) != 0) return -1;
  if (req.used > 250) return -1;
  const std::size_t span = req.used >= 19 ? roundDown16(req.used) : 0;
  return answerFrame(cmd::kAuthId, kPlainLast, req.bytes.data(), req.used, span, outbuf, outlen);
}

// The last relay step, with the same split as read_dlwx2InlenOutbufOutlen: mode 1 forwards the
// data as received, modes 2 and 3 send the first 15 decrypted bytes. Mode 0 has no path here and
// gives -1.
int btreader::read_dlwx3InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                          std::span<std::uint8_t> outbuf, std::uint16_t* outlen) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  const std::int32_t mode = telecom_->mode;
  if (mode == 1) {
    if (inlen < 7 || inlen - 7u > 4000) return -1;
    return read33InlenOutbufOutlen(in + 6, static_cast<std::uint16_t>(inlen - 7), outbuf, outlen);
  }
  if (mode != 2 && mode != 3) return -1;
  Bytes data;
  if (decryptServerData(in, inlen, 4000, &data) != 0 || data.size() < 15) return -1;
  return read33_1InlenOutbufOutlen(data.data(), 15, outbuf, outlen);
}

// Produces the open frame in the mode already chosen. Modes 1 to 3 repeat the reader's own open
// step; mode 0 assembles the frame from card commands under the session key.
int btreader::read_dlwx1Len(std::span<std::uint8_t> response, std::uint16_t* len) {
  std::lock_guard<std::recursive_mutex> tl(telecomMu_);
  const std::int32_t mode = telecom_->mode;
  if (mode == 2 || mode == 3) return read11_1Outlen(response, len);
  if (mode == 1) return read11Outlen(response, len);
  if (mode != 0) return -1;
  std::vector<std::uint8_t> resp(kRelayReply);
  std::uint16_t rlen = 0;
  // Selects file 6002. This must precede the read below, which works on the currently selected
  // file; of its reply only success matters.
  static constexpr std::uint8_t kSelect[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x60, 0x02};
  if (trans_idApdulenResponseResponse_len(kSelect, sizeof kSelect, resp, &rlen) != 0) return -1;
  TlvBuffer& req = telecom_->request;
  req.clear();
  static constexpr std::uint8_t kFixed[] = {0x50, 0x00, 0x00, 0x00, 0x00, 0xD1,
                                            0x03, 0x86, 0x0C, 0x00, 0x80, 0x80};
  if (req.tlvAppend(0x90, sizeof kFixed, kFixed) != 0) return -1;
  // Asks for 32 bytes (hex 20) from offset 0; with the status word a full reply puts 34 bytes
  // under A0.
  static constexpr std::uint8_t kRead[] = {0x80, 0xB0, 0x00, 0x00, 0x20};
  const int r = trans_idApdulenResponseResponse_len(kRead, sizeof kRead, resp, &rlen);
  if (r != 0) return r;
  if (req.tlvAppend(0xA0, rlen, resp.data()) != 0) return -1;
  const std::size_t span = req.used >= 19 ? roundDown16(req.used) : 0;
  return answerFrame(cmd::kOpenId, kPlainLast, req.bytes.data(), req.used, span, response, len);
}

void btreader::setBeep() {
  const Bytes req = typeRequest(0x0B);
  std::uint8_t reply[64];
  std::uint16_t len = 0;
  // The result is dropped: a failed beep does not affect a card read.
  send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
}

int btreader::close_dlwx_reader() {
  const Bytes req = typeRequest(0x0A);
  std::uint8_t reply[64];
  std::uint16_t len = 0;
  const int r = send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
  // Only bit 0 is tested here, so unlike in statusAccepted a status of 81 counts as closed. The
  // session key and the mode are left as they are.
  if (r != 0 || len < 5 || !(reply[1] & 0x01)) return -3;
  return 0;
}

}  // namespace sr
