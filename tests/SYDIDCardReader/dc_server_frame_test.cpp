// The relay encoder, the decoding-server request and reply, the device id,
// the whole-reply rule and the client envelope, from the worked examples.
#include <gtest/gtest.h>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "dc_test_support.h"
#include "platform/settings.h"

namespace {

// A 40-digit identifier whose digit i is "0123456789abcdef"[i % 16] shifted
// so that each picked pair is recognisable.
const std::string kIdentifier = "00112233445566778899aabbccddeeff00112233";

struct StepScope {
  explicit StepScope(int step) { dc::stepCounter = step; }
  ~StepScope() { dc::stepCounter = 0; }
};

TEST(DcDeviceId, PicksThePairsAtTheirPositions) {
  // Pairs at 2, 10, 14, 21, 25, 28, 32, 37.
  std::string id;
  for (std::size_t at : {2, 10, 14, 21, 25, 28, 32, 37}) id += kIdentifier.substr(at, 2);
  EXPECT_EQ(dc::deviceIdFromIdentifier(kIdentifier), id);
  EXPECT_EQ(id.size(), 16u);
  // 38 digits: the last pair is not taken; a short identifier is never read past.
  EXPECT_EQ(dc::deviceIdFromIdentifier(kIdentifier.substr(0, 38)).size(), 14u);
  EXPECT_EQ(dc::deviceIdFromIdentifier("0011"), "11");
  EXPECT_EQ(dc::deviceIdFromIdentifier(""), "");
}

TEST(DcRelay, ReadStartFrameAndCommFlag) {
  DCProtocol p(kIdentifier);
  StepScope s(2);
  EXPECT_EQ(p.decodeFromServer(cat({Bytes(12, 0), hexBytes("1234"), Bytes(6, 0), hexBytes("00000000 0700 0000 7E0101")})),
            std::optional<Bytes>(p.encodeEncryModuleFunc(hexBytes("7E0101"), 0, 0x0D, 1)));
  EXPECT_EQ(p.commFlag(), (std::array<std::uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(p.encode2DirectionFunc({}, 5, 1),
            hexBytes("55555555555555550 40D00 000D01 7E050100 00758B7F 744106"));
  EXPECT_EQ(p.commFlag(), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
}

TEST(DcServerRequest, StepOneRewritesAndStepTwoDoesNot) {
  DCProtocol p(kIdentifier);
  const Bytes idBytes = DCProtocol::HexStringToHex(dc::deviceIdFromIdentifier(kIdentifier));
  // Reader frame 7E d f 03 00 | 00 A B | c1 c2 7F.
  const Bytes reader = hexBytes("7E0301 0300 00AABB C1C2 7F");
  {
    StepScope s(1);
    const Bytes req = p.encodeToServer(reader);
    EXPECT_EQ(req, cat({hexBytes("7E 1D00"), idBytes, hexBytes("01 FFFF 0101 0E00 0101"),
                        hexBytes("7E0302 0200 AABB C1C2 7F"), hexBytes("7F")}));
    EXPECT_EQ(req.size(), 31u);
  }
  // A reply moves the comm flag on; step 2 sends the frame as it is.
  ASSERT_TRUE(p.decodeFromServer(cat({Bytes(12, 0), hexBytes("ABCD"), Bytes(6, 0), hexBytes("00000000 0400 0000")})));
  StepScope s(2);
  EXPECT_EQ(p.encodeToServer(reader),
            cat({hexBytes("7E 1E00"), idBytes, hexBytes("01 ABCD 0201 0F00 0201"), reader, hexBytes("7F")}));
}

TEST(DcServerRequest, EdgeCases) {
  StepScope s(1);
  DCProtocol p(kIdentifier);
  EXPECT_TRUE(p.encodeToServer(hexBytes("7E03010000")).empty());   // under 9 bytes at step 1
  EXPECT_TRUE(p.encodeToServer(hexBytes("7E0301000000AA7F")).empty());
  EXPECT_EQ(p.encodeToServer(hexBytes("7E030101000011227F")).size(), 29u);  // 9 bytes: payload 8
  // A payload too long for the u16 length is refused.
  dc::stepCounter = 2;
  EXPECT_TRUE(p.encodeToServer(Bytes(0xFFFF - 18, 0x11)).empty());
  EXPECT_FALSE(p.encodeToServer(Bytes(0xFFFF - 19, 0x11)).empty());
  EXPECT_TRUE(p.encode2DirectionFunc(Bytes(0x10000, 1), 5, 1).empty());
}

TEST(DcServerRequest, AWrongLengthDeviceIdBecomesTheFallbackForGood) {
  StepScope s(2);
  DCProtocol p(std::string("0011"));
  const Bytes req = p.encodeToServer(hexBytes("7E0303 0000 0000 7F"));
  EXPECT_EQ(Bytes(req.begin() + 3, req.begin() + 11), (Bytes{'2', '0', '0', '1', '1', '4', '5', '8'}));
  EXPECT_EQ(p.imei(), "20011458");
}

Bytes reply(const Bytes& status, std::int16_t v, const Bytes& payload, const Bytes& flag = hexBytes("5566")) {
  Bytes r(12, 0xEE);
  r.insert(r.end(), flag.begin(), flag.end());
  r.insert(r.end(), 6, 0xEE);
  r.insert(r.end(), status.begin(), status.end());
  r.push_back(static_cast<std::uint8_t>(v & 0xFF));
  r.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  r.insert(r.end(), 2, 0xEE);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

TEST(DcServerReply, AcceptsRefusesAndUnwraps) {
  DCProtocol p(kIdentifier);
  const Bytes relay = hexBytes("7E02030200 0106 1234 7F");
  // Status: only byte 20 matters.
  auto ok = p.decodeFromServer(reply(hexBytes("00FFFFFF"), static_cast<std::int16_t>(relay.size() + 4), relay));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, p.encodeEncryModuleFunc(relay, 0, 0x0D, 1));
  EXPECT_EQ(p.commFlag(), (std::array<std::uint8_t, 2>{0x55, 0x66}));
  EXPECT_FALSE(p.decodeFromServer(reply(hexBytes("31000000"), 8, relay, hexBytes("7788"))));
  EXPECT_EQ(p.commFlag(), (std::array<std::uint8_t, 2>{0x55, 0x66}));  // a refused reply keeps it
  // The card message comes back bare.
  const Bytes card = hexBytes("7E0404 0100 00 AABB 7F");
  EXPECT_EQ(p.decodeFromServer(reply(Bytes(4, 0), static_cast<std::int16_t>(card.size() + 4), card)), card);
}

TEST(DcServerReply, MalformedRepliesGiveNothingAndAreNeverReadPast) {
  DCProtocol p(kIdentifier);
  const Bytes relay(10, 0x42);
  const Bytes whole = reply(Bytes(4, 0), 14, relay);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"under 24", Bytes(whole.begin(), whole.begin() + 23)},
      {"no length", Bytes(whole.begin(), whole.begin() + 25)},
      {"v below 4", reply(Bytes(4, 0), 3, relay)},
      {"v negative", reply(Bytes(4, 0), static_cast<std::int16_t>(0x8001), relay)},
      {"v past the bytes", reply(Bytes(4, 0), 15, relay)},
      {"payload cut", Bytes(whole.begin(), whole.end() - 1)},
  };
  for (const Case& c : cases) {
    // Exactly-sized copies so that the sanitizers see any read past the end.
    auto heap = std::make_unique<std::uint8_t[]>(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
    EXPECT_FALSE(p.decodeFromServer(std::span(heap.get(), c.bytes.size()))) << c.what;
  }
  EXPECT_TRUE(p.decodeFromServer(whole));
  EXPECT_TRUE(p.decodeFromServer(reply(Bytes(4, 0), 4, {})));  // empty payload: an empty relay
}

TEST(DcServerReply, WholeLengthFollowsTheBytesTheAppReads) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t whole;
  } cases[] = {
      {"23 bytes", Bytes(23, 0), 0},
      {"24, status ok, no length yet", Bytes(24, 0), 0},
      {"24, status not 0", cat({Bytes(20, 0), hexBytes("31000000")}), 24},
      {"v = 2", reply(Bytes(4, 0), 2, {}), 26},
      {"v = 0x8000", reply(Bytes(4, 0), static_cast<std::int16_t>(0x8000), {}), 26},
      {"v = 4", reply(Bytes(4, 0), 4, {}), 28},
      {"v = 100 with 30 bytes", reply(Bytes(4, 0), 100, Bytes(2, 0)), 124},
      {"v = 0x7FFF", reply(Bytes(4, 0), 0x7FFF, {}), 24 + 0x7FFF},
  };
  for (const Case& c : cases) EXPECT_EQ(dc::serverReplyWholeLength(c.bytes), c.whole) << c.what;
}

TEST(DcHelpers, HexStringToHexAndTime) {
  EXPECT_EQ(DCProtocol::HexStringToHex("0A1b2"), hexBytes("0A1B"));
  EXPECT_EQ(DCProtocol::HexStringToHex(""), Bytes{});
  const Bytes t = DCProtocol::getTime();
  ASSERT_EQ(t.size(), 16u);
  for (std::uint8_t c : t) EXPECT_TRUE(c >= '0' && c <= '9');
  // Minutes twice: characters 10-11 and 14-15.
  EXPECT_EQ(t[10], t[14]);
  EXPECT_EQ(t[11], t[15]);
  EXPECT_EQ(DCProtocol::stringFromHexString("414243"), "ABC");
  EXPECT_EQ(DCProtocol::serverToReader(hexBytes("0102")), hexBytes("0102"));
}

TEST(DcClientEnvelope, RoundTripsUnderTheKeySetting) {
  platform::settings().reset();
  DCProtocol p(kIdentifier);
  const Bytes data = hexBytes("0102030405");
  StepScope s(1);
  const Bytes env = p.encodeToServerClientWithStep(data, 1);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.front(), 0x5E);
  EXPECT_EQ(env.back(), 0x5F);
  EXPECT_EQ(env[1] | env[2] << 8, static_cast<int>(env.size() - 2));
  EXPECT_EQ(p.mtmpTime().size(), 8u);
  // The cipher decrypts to the body under the key setting.
  const std::string key = dc::kEnvelopeKeyDefault;
  auto body = BSSecurity::desDecryptRipeData(Bytes(key.begin(), key.end()),
                                             Bytes(env.begin() + 16, env.end() - 1));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)[0], 0x02);
  EXPECT_EQ((*body)[1], 16);
  EXPECT_EQ((*body)[19], 1);  // kind: the step
  EXPECT_EQ(Bytes(body->end() - 5, body->end()), data);
  EXPECT_TRUE(p.encodeToServerClientWithStep(data, 4).empty());
  EXPECT_TRUE(p.encodeToServerClientWithStep(data, 0).empty());
  // A reply in the same form: its data from plain byte 29 on.
  Bytes replyBody(29, 0x11);
  replyBody.insert(replyBody.end(), {0xAA, 0xBB});
  auto cipher = BSSecurity::desEncryptRawData(Bytes(key.begin(), key.end()), replyBody);
  Bytes envReply = cat({Bytes(17, 0x5E), *cipher, Bytes{0x5F}});
  EXPECT_EQ(p.encryDes(envReply), hexBytes("AABB"));
  EXPECT_FALSE(p.encryDes(Bytes(17, 0)));
  EXPECT_FALSE(p.encryDes(cat({Bytes(17, 0), Bytes(7, 1), Bytes{0x5F}})));
  // A key setting of the wrong form builds nothing.
  platform::settings().set(dc::kEnvelopeKeySetting, "short");
  EXPECT_TRUE(p.encodeToServerClient(data).empty());
  platform::settings().reset();
}

}  // namespace
