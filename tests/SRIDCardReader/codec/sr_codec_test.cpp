// DataPackage frames, HexUtil, ByteUtil and the IdcardMsg envelope, from the
// worked examples of the frame and envelope layouts.
#include <gtest/gtest.h>

#include <optional>

#include "SRIDCardReader/codec/byte_util.h"
#include "SRIDCardReader/codec/data_description.h"
#include "SRIDCardReader/servers/data_package.h"
#include "SRIDCardReader/servers/envelope_key.h"
#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/codec/sm4.h"
#include "SRIDCardReader/driver/sr_device_info.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "test_bytes.h"

namespace sr {
namespace {

using test::counting;
using test::hex;
using test::toHex;

// ---------------------------------------------------------------- DataPackage

TEST(SrDataPackage, BuildsFrames) {
  struct Case {
    std::uint8_t cmd, status;
    Bytes data;
    Bytes frame;
  };
  // Each frame is the marker 55 aa, a two-byte length with the low byte first, cmd, status, the
  // data and a check byte. The length counts cmd, status and data but neither itself nor the check
  // byte, so no data gives 02 00. The check byte is the XOR of everything the length counts: for
  // "SR" 0b ^ 00 ^ 53 ^ 52 = 0a.
  const Case cases[] = {
      {0x90, 0x00, {}, hex("55aa0200900090")},
      {0x02, 0x00, {}, hex("55aa0200020002")},
      {0xF2, 0x07, {}, hex("55aa0200f207f5")},
      {0x0B, 0x00, hex("5352"), hex("55aa04000b0053520a")},  // "SR"
      {0xA4, 0x01, hex("01020304"), hex("55aa0600a40101020304a1")},
  };
  for (const auto& c : cases) {
    DataPackage p;
    p.setCmd(c.cmd);
    p.setStatus(c.status);
    p.setDatas(c.data);
    EXPECT_EQ(toHex(p.getAllDatas()), toHex(c.frame));
    EXPECT_EQ(p.crc(), c.frame.back());
  }
}

TEST(SrDataPackage, ThreeHundredDataBytesCarryLength302) {
  DataPackage p;
  p.setCmd(0x02);
  p.setDatas(counting(300));
  const Bytes& f = p.getAllDatas();
  // Seven bytes surround the data: two of marker, two of length, cmd, status and the check byte.
  // The length field is 300 + 2 = 302 = 0x012E, stored as 2E 01.
  ASSERT_EQ(f.size(), 307u);
  EXPECT_EQ(f[2], 0x2E);
  EXPECT_EQ(f[3], 0x01);
  // The expected check byte starts from cmd alone because no status is set, so this also pins a
  // default status that adds nothing to the XOR.
  std::uint8_t x = 0x02;
  for (std::uint8_t b : counting(300)) x ^= b;
  EXPECT_EQ(f.back(), x);
  EXPECT_EQ(Bytes(f.begin() + 6, f.end() - 1), counting(300));
}

TEST(SrDataPackage, DataBeyondTheLengthFieldGivesNoFrame) {
  DataPackage p;
  // The length field holds data size + 2 in 16 bits, so FF FF below means 65533 data bytes, and
  // the whole frame is 65540 bytes.
  p.setDatas(Bytes(DataPackage::kMaxData, 0x11));
  const Bytes& full = p.getAllDatas();
  ASSERT_EQ(full.size(), DataPackage::kMaxData + 7);
  EXPECT_EQ(full[2], 0xFF);
  EXPECT_EQ(full[3], 0xFF);
  // One more byte would need a length of 65536, which 16 bits would wrap to 0. The builder must
  // give an empty frame rather than one with a wrong length.
  p.setDatas(Bytes(DataPackage::kMaxData + 1, 0x11));
  EXPECT_TRUE(p.getAllDatas().empty());
}

TEST(SrDataPackage, ReadsFramesBack) {
  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
    std::uint8_t cmd, status, crc;
    Bytes data;
    // The length field as received, so it is two more than the size of data.
    std::int32_t dataslen;
  };
  // A frame needs 4 + length + 1 bytes, and a length below 2 has no room for cmd and status.
  // "check byte missing" announces 4 and so needs 9 bytes but has 8. The check byte is handed over
  // without being compared, and it is the last byte of the buffer: with aa bb appended crc() is
  // bb, while the data still ends where the length says.
  const Case cases[] = {
      {"six bytes", hex("55aa02009000"), false, 0, 0, 0, {}, 0},
      {"seven bytes", hex("55aa0200900090"), true, 0x90, 0x00, 0x90, {}, 2},
      {"wrong check byte kept", hex("55aa0400a50001021f"), true, 0xA5, 0x00, 0x1F, hex("0102"), 4},
      {"no marker test", hex("00000400f2030102ff"), true, 0xF2, 0x03, 0xFF, hex("0102"), 4},
      {"relay check byte 0x11", hex("55aa0300a4000911"), true, 0xA4, 0x00, 0x11, hex("09"), 3},
      {"extra bytes after frame", hex("55aa0300a4000911aabb"), true, 0xA4, 0x00, 0xBB, hex("09"), 3},
      {"check byte missing", hex("55aa0400a4000102"), false, 0, 0, 0, {}, 0},
      {"length field 1", hex("55aa0100900090"), false, 0, 0, 0, {}, 0},
      {"length field 0", hex("55aa0000900090"), false, 0, 0, 0, {}, 0},
      {"announces more than received", hex("55aa0600a40001020311"), false, 0, 0, 0, {}, 0},
      {"announces 65535", hex("55aaffff900090"), false, 0, 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DataPackage::readFrame(c.frame);
    ASSERT_EQ(p.has_value(), c.ok);
    // Refused rows hold only filler values, and there is no package to compare them with.
    if (!p) continue;
    EXPECT_EQ(p->cmd(), c.cmd);
    EXPECT_EQ(p->status(), c.status);
    EXPECT_EQ(p->crc(), c.crc);
    EXPECT_EQ(p->datas(), c.data);
    EXPECT_EQ(p->dataslen(), c.dataslen);
  }
}

TEST(SrDataPackage, BuiltFramesReadBackUnchanged) {
  // 300 and 4096 need the high byte of the length field as well; 0 gives the shortest frame, seven
  // bytes.
  for (std::size_t n : {0u, 1u, 15u, 16u, 300u, 4096u}) {
    DataPackage p;
    p.setCmd(0xA5);
    p.setStatus(0x00);
    p.setDatas(counting(n, 7));
    const Bytes frame = p.getAllDatas();
    auto q = DataPackage::readFrame(frame);
    ASSERT_TRUE(q) << n;
    EXPECT_EQ(q->datas(), counting(n, 7));
    EXPECT_EQ(q->dataslen(), static_cast<std::int32_t>(n + 2));
    EXPECT_EQ(q->crc(), p.crc());
    // Building again from the package read covers cmd and status too, which are not compared on
    // their own here.
    EXPECT_EQ(q->getAllDatas(), frame);
  }
}

// ---------------------------------------------------------------- HexUtil

TEST(SrHexUtil, HexStringToByte) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  // Spaces are dropped and either letter case is accepted. An odd number of digits or any other
  // character, a tab included, refuses the whole text. Text without digits is valid and gives zero
  // bytes, which callers must tell apart from nullopt.
  const Case cases[] = {
      {"0A1BFF", Bytes{0x0A, 0x1B, 0xFF}},
      {"0a1bff", Bytes{0x0A, 0x1B, 0xFF}},
      {"0A 1B FF", Bytes{0x0A, 0x1B, 0xFF}},
      {" 0a1B ff ", Bytes{0x0A, 0x1B, 0xFF}},
      {"", Bytes{}},
      {"   ", Bytes{}},
      {"0A1", std::nullopt},
      {"0G", std::nullopt},
      {"FG", std::nullopt},
      {"0x1F", std::nullopt},
      {"0A\t1B", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexUtil::hexStringToByte(c.text), c.bytes);
  }
}

TEST(SrHexUtil, BytesToHexStringTakesAnEndIndex) {
  const Bytes b = hex("00 11 a2 b3 c4 d5");
  struct Case {
    std::int32_t offset, end;
    const char* text;
  };
  // The second number is an exclusive end index, although the method's name speaks of a length:
  // {2, 4} gives bytes 2 and 3, "a2b3", where a length of 4 would give "a2b3c4d5".
  const Case cases[] = {
      {0, 6, "0011a2b3c4d5"}, {2, 4, "a2b3"}, {0, 0, ""},   {5, 6, "d5"},
      // Out-of-range indexes are clipped to the bytes given.
      {0, 100, "0011a2b3c4d5"}, {4, 2, ""}, {-3, 2, "0011"}, {7, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ".." + std::to_string(c.end));
    EXPECT_EQ(HexUtil::bytesToHexStringOffsetLength(b, c.offset, c.end), c.text);
  }
}

TEST(SrHexUtil, DataDescriptionGroupsFourBytes) {
  EXPECT_EQ(dataDescription(Bytes{}), "<>");
  EXPECT_EQ(dataDescription(hex("55aa0200900090")), "<55aa0200 900090>");
  EXPECT_EQ(dataDescription(counting(16)), "<00010203 04050607 08090a0b 0c0d0e0f>");
}

// ---------------------------------------------------------------- ByteUtil

TEST(SrByteUtil, FourByteIntegersBothWays) {
  struct Case {
    Bytes bytes;
    bool high;
    std::int32_t value;
  };
  // With high true the first byte is the most significant: 00 00 01 02 is 1 x 256 + 2 = 258. The
  // rows with the top bit set check that the sign survives in both directions.
  const Case cases[] = {
      {hex("00000102"), true, 258},
      {hex("00000102"), false, 0x02010000},
      {hex("02010000"), false, 258},
      {hex("ffffffff"), true, -1},
      {hex("80000000"), true, INT32_MIN},
      {hex("00000080"), false, INT32_MIN},
      {hex("7fffffff"), true, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toHex(c.bytes));
    // The span has a fixed extent of 4, so every row must hold at least four bytes.
    EXPECT_EQ(ByteUtil::bytesToIntHight(std::span<const std::uint8_t, 4>(c.bytes.data(), 4), c.high),
              c.value);
    std::uint8_t out[4];
    ByteUtil::intToBytesHighFirstRespon(c.value, c.high, out);
    EXPECT_EQ(Bytes(out, out + 4), c.bytes);
  }
}

// ---------------------------------------------------------------- IdcardMsg

IdcardMsg::Key defaultKey() {
  IdcardMsg::Key k;
  const Bytes b = hex(kEnvelopeKeyDefault);
  // std::copy checks no bounds, so the default key text must not decode to more bytes than Key
  // holds.
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(SrIdcardMsg, SealsTheWorkedExamples) {
  const IdcardMsg codec(defaultKey());
  // None and the empty text both give the empty message.
  EXPECT_EQ(toHex(*codec.packMsgInStep(std::optional<Bytes>{}, 1)), "a0040000000000b0");
  EXPECT_EQ(toHex(*codec.packMsgInStep(Bytes{}, 2)), "a0040000000000b0");

  // 16 bytes: 24 bytes, length 14 00, plain length 00000010, one SM4 block.
  const Bytes sixteen = counting(16);
  // The length field, low byte first, counts the four plain-length bytes and the cipher: 4 + 16 =
  // 20 = 0x14. The plain length is stored high byte first. A plain text that already fills its
  // blocks gets no extra padding block.
  EXPECT_EQ(toHex(*codec.packMsgInStep(sixteen, 2)),
            "a0140000000010" "0cd7e41fd75579304b17631c022086b6" "b0");

  // 17 bytes: 40 bytes, length 24 00, plain length 00000011, zero fill.
  const Bytes seventeen = counting(17);
  const Bytes env = *codec.packMsgInStep(seventeen, 3);
  EXPECT_EQ(env.size(), 40u);
  // Two blocks make the length 4 + 32 = 36 = 0x24. The first cipher block equals the one above
  // because its plain bytes 00 to 0f are the same.
  EXPECT_EQ(toHex(env),
            "a0240000000011" "0cd7e41fd75579304b17631c022086b6"
            "4cc56a4f94948df08ad832c37b0f92e1" "b0");
}

TEST(SrIdcardMsg, OpensWhatItSealedForEveryLengthUpTo100) {
  const IdcardMsg codec(defaultKey());
  for (std::size_t n = 0; n <= 100; ++n) {
    const Bytes plain = counting(n, static_cast<std::uint8_t>(n));
    const auto env = codec.packMsgInStep(plain, 2);
    ASSERT_TRUE(env);
    // Rounds up to whole blocks: 17 gives 32 / 16 x 16 = 32, plus the overhead of 8 is 40, and 0
    // stays 0.
    EXPECT_EQ(env->size(), (n + 15) / 16 * 16 + IdcardMsg::kOverhead) << n;
    const auto back = codec.unPackMsgInStep(*env, 2);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(SrIdcardMsg, OpensTheEmptyMessageAsEmptyNotNone) {
  const IdcardMsg codec(defaultKey());
  const auto back = codec.unPackMsgInStep(hex("a0040000000000b0"), 1);
  // None and empty text seal to the same bytes, so opening cannot tell them apart; nullopt is kept
  // for refusal.
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(SrIdcardMsg, HeadAndTailBytesAreNotTested) {
  const IdcardMsg codec(defaultKey());
  Bytes env = *codec.packMsgInStep(counting(17), 2);
  env.front() = 0x00;
  env.back() = 0x00;
  EXPECT_EQ(codec.unPackMsgInStep(env, 2), counting(17));
  env.pop_back();  // the tail byte missing altogether
  // The 39 bytes left still cover head, length field and the 36 bytes it announces, which is all
  // that opening needs.
  EXPECT_EQ(codec.unPackMsgInStep(env, 2), counting(17));
}

TEST(SrIdcardMsg, RefusesEnvelopesItCannotOpenWithinTheirBytes) {
  const IdcardMsg codec(defaultKey());
  const Bytes good = *codec.packMsgInStep(counting(20), 2);  // c = 32
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes env;
  };
  // Offsets 1 and 2 hold the length field, 3 to 6 the plain length. A length field below 4 cannot
  // cover the plain length, and 0c leaves 12 - 4 = 8 cipher bytes, half a block. Setting offset 3
  // to 80 makes the plain length 0x80000014, which is negative if read as a signed 32-bit number.
  const Case cases[] = {
      {"empty", {}},
      {"four bytes", hex("a0040000")},
      {"zero length field", hex("a0000000000000b0")},
      {"length field below 4", hex("a0030000000000b0")},
      {"cipher not a multiple of 16", hex("a00c0000000001" "0102030405060708" "b0")},
      {"shorter than announced", Bytes(good.begin(), good.begin() + 30)},
      {"length field 65535", with(1, 0xFF)},
      {"plain length above cipher length", with(6, 33)},
      {"plain length huge", with(3, 0x80)},
      {"five bytes", hex("a004000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(codec.unPackMsgInStep(c.env, 2));
  }
  EXPECT_FALSE(codec.unPackMsgInStep(std::optional<Bytes>{}, 2));
  // The plain length may be anything up to the cipher length.
  EXPECT_EQ(codec.unPackMsgInStep(with(6, 32), 2)->size(), 32u);
}

TEST(SrIdcardMsg, KeyIsASettingWithTheBuiltInDefault) {
  auto& s = platform::settings();
  const Bytes plain = counting(16);
  EXPECT_EQ(toHex(*IdcardMsg().packMsgInStep(plain, 1)),
            toHex(*IdcardMsg(defaultKey()).packMsgInStep(plain, 1)));
  EXPECT_TRUE(s.isSecret(kEnvelopeKeySetting));

  s.set(kEnvelopeKeySetting, "0123456789abcdeffedcba9876543210");
  // A new IdcardMsg is built after each change of the setting, so the test says nothing about
  // codecs that already exist.
  const Bytes env = *IdcardMsg().packMsgInStep(plain, 1);
  // SM4 of 00..0f under the configured key instead of the default one.
  EXPECT_EQ(toHex(env), "a0140000000010" "06989c613da668ad2a8df782e1a8f96a" "b0");

  {
    platform::CapturingLogSink logs(platform::LogLevel::Error);
    s.set(kEnvelopeKeySetting, "not a key");
    EXPECT_EQ(toHex(*IdcardMsg().packMsgInStep(plain, 1)),
              toHex(*IdcardMsg(defaultKey()).packMsgInStep(plain, 1)));
    // A malformed key falls back to the default and logs an error that names the setting but must
    // not reveal its value, as the setting is secret.
    EXPECT_TRUE(logs.contains(kEnvelopeKeySetting));
    EXPECT_FALSE(logs.contains("not a key"));
  }
  // The settings are shared by the whole process, so the default is put back for later tests. The
  // checks above are EXPECTs, which do not return early and skip this line.
  s.set(kEnvelopeKeySetting, kEnvelopeKeyDefault);
}

TEST(SrIdcardMsg, AnotherKeyDoesNotOpenTheEnvelope) {
  IdcardMsg::Key other{};
  const Bytes plain = counting(32);
  const Bytes env = *IdcardMsg(defaultKey()).packMsgInStep(plain, 1);
  const auto back = IdcardMsg(other).unPackMsgInStep(env, 1);
  ASSERT_TRUE(back);  // the envelope carries no integrity check
  // The plain length is not enciphered, so a wrong key still yields a result, only with different
  // content. Callers cannot take a successful opening as proof of the right key.
  EXPECT_NE(*back, plain);
}

TEST(SrIdcardMsg, PlainTextBeyondTheLengthFieldIsRefused) {
  const IdcardMsg codec(defaultKey());
  const auto biggest = codec.packMsgInStep(Bytes(IdcardMsg::kMaxPlain, 0x33), 1);
  ASSERT_TRUE(biggest);
  // FFF4 is 65524 = 65520 + 4, and 65520 is the largest multiple of 16 that fits. Another block
  // would need 65540, beyond the 16-bit field, so one more plain byte is refused.
  EXPECT_EQ((*biggest)[1], 0xF4);
  EXPECT_EQ((*biggest)[2], 0xFF);
  EXPECT_EQ(codec.unPackMsgInStep(*biggest, 1), Bytes(IdcardMsg::kMaxPlain, 0x33));
  EXPECT_FALSE(codec.packMsgInStep(Bytes(IdcardMsg::kMaxPlain + 1, 0x33), 1));
}

// ---------------------------------------------------------------- SRDeviceInfo

TEST(SrDeviceInfo, DriverDefaults) {
  const SRDeviceInfo d = SRDeviceInfo::driverDefaults();
  EXPECT_EQ(d.Id(), "000000FFFFFFFFFF");
  EXPECT_EQ(d.factoryNo(), "06");
  EXPECT_EQ(d.useFlg(), "1");
  EXPECT_EQ(d.deviceType(), "SR-10000-011");
  EXPECT_EQ(d.softVersion(), "V2.0");
  EXPECT_EQ(d.hardwareVersion(), "V2.0");
  // Nothing is compared here: the two calls only show that asking again with the same device info
  // returns normally.
  IdcardMsg::instance(d);  // the process-wide codec nothing uses
  IdcardMsg::instance(d);
}

}  // namespace
}  // namespace sr
