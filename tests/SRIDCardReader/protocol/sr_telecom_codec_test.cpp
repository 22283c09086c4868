// The telecom readers' session crypto, the BER-TLV request buffer, the
// receive side's completeness rules and the request frames.
#include <gtest/gtest.h>

#include <cstring>

#include "SRIDCardReader/codec/des3.h"
#include "SRIDCardReader/protocol/reader_commands.h"
#include "SRIDCardReader/protocol/reply_assembler.h"
#include "SRIDCardReader/protocol/session_crypto.h"
#include "SRIDCardReader/protocol/telecom_keys.h"
#include "SRIDCardReader/protocol/tlv.h"
#include "platform/settings.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using test::counting;
using test::hex;
using test::toHex;

// Checks the byte-level parts of the telecom protocol as plain functions on buffers, with no
// reader, transport or clock. The session crypto is compared with the raw cipher and with fixed
// results, the TLV and reassembly code with hand-made bytes, good and broken. The tests share
// kKey, which has to equal the default session key, and the key-setting test confirms that it
// does. Keys handed to keyOf must have at least 24 bytes, because it copies that many unchecked.
SessionKey keyOf(const Bytes& b) {
  SessionKey k{};
  std::memcpy(k.data(), b.data(), 24);
  return k;
}

template <std::size_t N>
std::string keyHex(const std::array<std::uint8_t, N>& k) {
  return toHex(Bytes(k.begin(), k.end()));
}

const SessionKey kKey = keyOf(hex("9E2D7A41C6B05F83D4E1A7296C3B8F50E1D2C3B4A5968778"));

TEST(SrSessionCrypto, EncryptPadsToTheNextBlockAndDecryptDropsIt) {
  struct Case {
    std::size_t length;
    std::size_t padded;
  };
  // Padding is always added: 13 bytes get three bytes of 03, while 8 bytes, already a whole block,
  // get eight of 08 and grow to 16.
  for (Case c : {Case{8, 16}, Case{13, 16}, Case{0, 8}, Case{7, 8}, Case{16, 24}}) {
    SCOPED_TRACE(c.length);
    Bytes buf = counting(c.length);
    // The buffer is encrypted in place; the EE filler shows whether anything is written beyond the
    // padded length.
    buf.resize(64, 0xEE);
    ASSERT_EQ(sessionEncrypt(kKey, buf.data(), c.length, buf.size()), static_cast<int>(c.padded));
    // The plain form under the raw cipher shows the padding bytes.
    Bytes plain(buf.begin(), buf.begin() + c.padded);
    Des3Context ctx;
    ASSERT_EQ(des3SetDecKey(ctx, kKey.data(), 24), 0);
    ASSERT_EQ(des3CbcDecrypt(ctx, plain.data(), static_cast<int>(plain.size()), plain.data()), 0);
    const std::uint8_t k = static_cast<std::uint8_t>(c.padded - c.length);
    for (std::size_t i = c.length; i < c.padded; ++i) EXPECT_EQ(plain[i], k);
    EXPECT_EQ(buf[c.padded], 0xEE) << "nothing written past the padded length";
    ASSERT_EQ(sessionDecrypt(kKey, buf.data(), c.padded), static_cast<int>(c.length));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.length), counting(c.length));
    // Decryption also puts a zero where the padding began, so for 13 bytes index 13 is cleared.
    EXPECT_EQ(buf[c.length], 0);
  }
}

TEST(SrSessionCrypto, EncryptMatchesTheStandardCipher) {
  // 00..07 padded with eight 08 under the default session key (3-key EDE CBC, zero IV).
  Bytes buf = counting(8);
  // Exactly the 16 bytes needed, so a capacity equal to the padded length must be accepted.
  buf.resize(16);
  ASSERT_EQ(sessionEncrypt(kKey, buf.data(), 8, 16), 16);
  EXPECT_EQ(toHex(buf), "b7b6935924fe01bf025982ea09726d91");
}

TEST(SrSessionCrypto, EncryptRefusesWithoutRoom) {
  Bytes buf = counting(13);
  // 13 bytes need 16 and only 15 are offered. The refusal comes before any byte changes, as the
  // next check shows.
  EXPECT_EQ(sessionEncrypt(kKey, buf.data(), 13, 15), -1);
  EXPECT_EQ(buf, counting(13));
}

// A cipher text whose plain text ends in the given pad byte.
Bytes sealedWithLastByte(std::size_t length, std::uint8_t last) {
  // Uses the raw cipher without padding, so the length must be a multiple of 8. The bytes before
  // the last are a plain count, not padding.
  Bytes plain = counting(length);
  plain.back() = last;
  Des3Context ctx;
  des3SetEncKey(ctx, kKey.data(), 24);
  des3CbcEncrypt(ctx, plain.data(), static_cast<int>(length), plain.data());
  return plain;
}

TEST(SrSessionCrypto, DecryptRejectsBadShapesAndPadBytes) {
  Bytes empty(8);
  EXPECT_EQ(sessionDecrypt(kKey, empty.data(), 0), -1);
  // The pad byte 4 is acceptable in itself, so the refusal can only come from 12 not being a
  // multiple of 8.
  Bytes partial = sealedWithLastByte(16, 4);
  EXPECT_EQ(sessionDecrypt(kKey, partial.data(), 12), -1);
  Bytes zeroPad = sealedWithLastByte(16, 0);
  EXPECT_EQ(sessionDecrypt(kKey, zeroPad.data(), 16), -1);
  // A pad of 17 would take away more than the 16 bytes there are.
  Bytes tooLong = sealedWithLastByte(16, 17);
  EXPECT_EQ(sessionDecrypt(kKey, tooLong.data(), 16), -1);
  // A pad byte above 8 but within the length is taken as given.
  Bytes wide = sealedWithLastByte(16, 12);
  // 16 - 12 leaves 4 bytes; a pad of 16 is the upper limit and leaves an empty text.
  EXPECT_EQ(sessionDecrypt(kKey, wide.data(), 16), 4);
  Bytes whole = sealedWithLastByte(16, 16);
  EXPECT_EQ(sessionDecrypt(kKey, whole.data(), 16), 0);
}

TEST(SrSessionCrypto, DeriveSessionKeyMatchesTheStandardCipher) {
  // Reader key 00112233..ff, A = 0123456789abcdef three times, B = 00..17:
  // 2-key EDE CBC encryption of (2-key EDE CBC decryption of A) XOR B.
  Key16 readerKey{};
  const Bytes rk = hex("00112233445566778899aabbccddeeff");
  std::memcpy(readerKey.data(), rk.data(), 16);
  const Bytes a = hex("0123456789abcdef0123456789abcdef0123456789abcdef");
  const Bytes b = counting(24);
  const SessionKey k = deriveSessionKey(readerKey, a.data(), b.data());
  EXPECT_EQ(toHex(Bytes(k.begin(), k.end())), "7f8fb78c69bf0a1b2315918cc27b92808d7b214b1dc175c7");
}

TEST(SrTelecomKeys, DefaultsAndBadSettings) {
  platform::settings().reset();
  // Each key is read before its setting is asked whether it is secret, which is also why the mask
  // is fetched with its value thrown away.
  EXPECT_EQ(keyHex(stepKey()), "5ce81b2d93f04a6e7b2c58d1e6093fa4");
  const SessionKey s = initialSessionKey();
  EXPECT_EQ(Bytes(s.begin(), s.end()), Bytes(kKey.begin(), kKey.end()));
  EXPECT_TRUE(platform::settings().isSecret(kStepKeySetting));
  EXPECT_TRUE(platform::settings().isSecret(kSessionKeySetting));
  (void)readerKeyMask();
  EXPECT_TRUE(platform::settings().isSecret(kReaderKeyMaskSetting));

  platform::settings().set(kStepKeySetting, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(keyHex(stepKey()), "00112233445566778899aabbccddeeff");
  // Too short, not a string, and not hex: each bad value falls back to the built-in key and raises
  // no error.
  for (nlohmann::json bad : {nlohmann::json("0011"), nlohmann::json(17),
                             nlohmann::json("zz112233445566778899aabbccddeeff")}) {
    platform::settings().set(kStepKeySetting, bad);
    EXPECT_EQ(keyHex(stepKey()), "5ce81b2d93f04a6e7b2c58d1e6093fa4");
  }
  // The settings are shared by the process, so the last bad value must not stay behind for other
  // tests.
  platform::settings().reset();
}

TEST(SrTlv, AppendEncodesTagsAndLengths) {
  struct Case {
    std::uint16_t tag;
    std::size_t length;
    std::string header;
  };
  // Tags above 0xFF take two bytes. Lengths up to 127 take one byte, up to 255 the form 81 xx, and
  // larger ones 82 with the high byte first: 300 is 82 01 2C.
  for (const Case& c : {Case{0x1F21, 1, "1f2101"}, Case{0xA4, 3, "a403"},
                        Case{0x90, 200, "9081c8"}, Case{0xA1, 300, "a182012c"},
                        Case{0xA0, 0, "a000"}, Case{0x50, 127, "507f"}, Case{0x50, 128, "508180"}}) {
    SCOPED_TRACE(c.header);
    TlvBuffer buf;
    const Bytes value = counting(c.length);
    ASSERT_EQ(buf.tlvAppend(c.tag, value.size(), value.data()), 0);
    const Bytes got(buf.bytes.begin(), buf.bytes.begin() + buf.used);
    // The header is written as hex text, two characters to a byte, hence the halving.
    EXPECT_EQ(toHex(Bytes(got.begin(), got.begin() + c.header.size() / 2)), c.header);
    EXPECT_EQ(got.size(), c.header.size() / 2 + c.length);
    auto found = tlvFind(c.tag, got.data(), got.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->length, c.length);
    // The offset found points at the value, past the tag and length.
    EXPECT_EQ(Bytes(got.begin() + found->offset, got.begin() + found->offset + found->length), value);
  }
}

TEST(SrTlv, AppendKeepsOneItemPerTagAndItsLimit) {
  TlvBuffer buf;
  const Bytes v = counting(5);
  ASSERT_EQ(buf.tlvAppend(0xA4, 5, v.data()), 0);
  ASSERT_EQ(buf.tlvAppend(0xA4, 2, v.data()), 0);
  // The second append reports success but changes nothing: the first item's 2 + 5 bytes remain,
  // and its value is not replaced by the shorter one.
  EXPECT_EQ(buf.used, 7);
  ASSERT_EQ(buf.tlvAppend(0xA6, 3, v.data()), 0);
  EXPECT_EQ(toHex(Bytes(buf.bytes.begin(), buf.bytes.begin() + buf.used)), "a4050001020304a603000102");

  TlvBuffer full;
  // A length above 255 needs a 4-byte header here, so 2995 bytes fill the limit of 2999 exactly.
  // The refused call names one byte more than this vector holds, so the limit has to be checked
  // before the value is copied.
  const Bytes big = counting(2995);
  EXPECT_EQ(full.tlvAppend(0xA1, 2996, big.data()), -1) << "2996 + 4 > 2999";
  EXPECT_EQ(full.tlvAppend(0xA1, 2995, big.data()), 0);
  EXPECT_EQ(full.used, 2999);
  // Even an empty item needs two bytes for tag and length.
  EXPECT_EQ(full.tlvAppend(0xA2, 0, nullptr), -1);

  TlvBuffer bad;
  // Append walks the items already present to look for its tag, so it fails when it can't tell
  // where one of them ends.
  const Bytes junk = hex("a183");
  ASSERT_EQ(bad.assign(junk.data(), junk.size()), 0);
  EXPECT_EQ(bad.tlvAppend(0xA2, 0, nullptr), -1) << "an unknown length form in the buffer";
}

TEST(SrTlv, FindNeverWalksPastItsBytes) {
  const Bytes ok = hex("b1 02 aabb 9f21 81 01 cc b2 00");
  EXPECT_EQ(tlvFind(0xB2, ok.data(), ok.size())->length, 0u);
  // The first item takes bytes 0 to 3, the tag 4 and 5, the length 81 01 bytes 6 and 7, so the
  // value starts at 8. The long form is accepted even for a length of 1.
  EXPECT_EQ(tlvFind(0x9F21, ok.data(), ok.size())->offset, 8u);
  EXPECT_FALSE(tlvFind(0xB3, ok.data(), ok.size()));

  const Bytes big(3001, 0);
  EXPECT_FALSE(tlvFind(0x00, big.data(), big.size()));
  // 3000 bytes are the most that are searched; in a buffer of zeros the first two already form an
  // empty item with tag 00.
  EXPECT_TRUE(tlvFind(0x00, big.data(), 3000));
  // These break off inside the tag, the length or the value, or use the length form 83; the last
  // announces 256 bytes and has none.
  for (const char* cut : {"b183", "b1", "b105aabb", "9f", "b181", "b18201", "b1820100"}) {
    SCOPED_TRACE(cut);
    const Bytes b = hex(cut);
    EXPECT_FALSE(tlvFind(0xB1, b.data(), b.size()));
  }
}

TEST(SrReplyAssembler, CompletenessAndDiscardRules) {
  using O = ReplyAssembler::Outcome;
  struct Case {
    const char* name;
    std::vector<const char*> pieces;
    std::vector<O> outcomes;
    std::size_t heldAfter;
  };
  // A first byte up to 10 marks a typed reply, whose length is high byte first and counts the
  // whole reply. Otherwise the length is low byte first and 5 is added: 05 00 means 10 bytes. So
  // 0a00000500 is complete at 5 bytes, while 0b00000500 waits for 0x0500 + 5 = 1285. The size must
  // match exactly, so 8 bytes for an announced 7 stay pending.
  const std::vector<Case> cases = {
      {"three pieces", {"55aa05", "00110000", "00abcd"}, {O::Pending, O::Pending, O::Complete}, 10},
      {"over-long never completes", {"55aa020011 00", "1100"}, {O::Pending, O::Pending}, 8},
      {"0x20 frame discarded", {"20aa0200110011"}, {O::Discarded}, 0},
      {"0x55 frame of length 0 discarded", {"55aa000000"}, {O::Discarded}, 0},
      {"typed reply of 5 bytes", {"01010005aa"}, {O::Complete}, 5},
      {"typed length below 5", {"01010004", "aa"}, {O::Pending, O::Pending}, 5},
      {"first byte 10 is typed", {"0a00000500"}, {O::Complete}, 5},
      {"first byte 11 is a frame", {"0b00000500"}, {O::Pending}, 5},
      {"0x0b frame of its own length", {"0b000000ff"}, {O::Discarded}, 0},
      {"lone byte", {"01"}, {O::Pending}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyAssembler a;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Bytes piece = hex(c.pieces[i]);
      EXPECT_EQ(a.append(piece), c.outcomes[i]) << i;
    }
    // Discarding also empties the assembler, so the next reply starts afresh.
    EXPECT_EQ(a.bytes().size(), c.heldAfter);
  }
}

TEST(SrReplyAssembler, BoundedByTheLargestAnnouncedFrame) {
  ReplyAssembler a;
  // The largest length, 65535, plus 5 gives 65540. The 4 + 70000 bytes are cut to that size, which
  // then matches the announced one.
  Bytes head = hex("55aaffff");
  EXPECT_EQ(a.append(head), ReplyAssembler::Outcome::Pending);
  const Bytes filler(70000, 0x11);
  EXPECT_EQ(a.append(filler), ReplyAssembler::Outcome::Complete) << "the announced 65540 bytes";
  EXPECT_EQ(a.bytes().size(), ReplyAssembler::kMaxBytes);
  EXPECT_EQ(a.append(filler), ReplyAssembler::Outcome::Complete);
  EXPECT_EQ(a.bytes().size(), ReplyAssembler::kMaxBytes) << "bytes past the bound are dropped";
}

TEST(SrReaderCommands, RequestFrames) {
  // Length 2 covers command and status, and the check byte is 90 ^ 00 = 90.
  EXPECT_EQ(toHex(srCommand(0x90)), "55aa0200900090");
  const Bytes apdu = hex("00a40000022fe2");
  // 12 ^ 00 ^ 00 ^ a4 ^ 00 ^ 00 ^ 02 ^ 2f ^ e2 = 0x79
  EXPECT_EQ(toHex(apduRequest(apdu.data(), apdu.size())), "55aa09001200" "00a40000022fe2" "79");
  // 293 bytes and 7 of framing reach the limit of 300; one byte more yields an empty request,
  // which callers must take as a refusal.
  EXPECT_EQ(apduRequest(counting(293).data(), 293).size(), 300u);
  EXPECT_TRUE(apduRequest(counting(294).data(), 294).empty());
  // The typed request has its length high byte first at index 2 and 3: 00 05 for the whole 5
  // bytes.
  EXPECT_EQ(toHex(typeRequest(0x06)), "0600000500");
  const Bytes reply = hex("55aa05001100aabbcc11");
  EXPECT_EQ(toHex(replyData(reply.data(), reply.size())), "aabbcc");
  // Header and check byte alone take 7 bytes, so 6 can't hold a payload and the result is empty.
  EXPECT_TRUE(replyData(reply.data(), 6).empty());
}

}  // namespace
}  // namespace sr
