// SM4 and triple DES against published examples and the edge cases the
// telecom steps and the envelope rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "SRIDCardReader/codec/des3.h"
#include "SRIDCardReader/codec/sm4.h"
#include "test_bytes.h"

namespace sr {
namespace {

using test::hex;
using test::toHex;

// GB/T 32907-2016 example: key and plain text both 01 23 ... 32 10.
const Bytes kSm4Key = hex("0123456789abcdeffedcba9876543210");
const Bytes kSm4Plain = hex("0123456789abcdeffedcba9876543210");

TEST(SrSm4, StandardExampleEncryptsAndDecrypts) {
  Sm4Context enc;
  ASSERT_EQ(sm4SetKeyEnc(enc, kSm4Key.data()), 0);
  EXPECT_EQ(enc.mode, 1);
  Bytes out(16);
  ASSERT_EQ(sm4CryptEcb(enc, SM4_ENCRYPT, 16, kSm4Plain.data(), out.data()), 0);
  EXPECT_EQ(toHex(out), "681edf34d206965e86b3e94f536e4246");

  Sm4Context dec;
  ASSERT_EQ(sm4SetKeyDec(dec, kSm4Key.data()), 0);
  Bytes back(16);
  ASSERT_EQ(sm4CryptEcb(dec, SM4_DECRYPT, 16, out.data(), back.data()), 0);
  EXPECT_EQ(back, kSm4Plain);
}

TEST(SrSm4, StandardExampleMillionIterations) {
  Sm4Context ctx;
  ASSERT_EQ(sm4SetKeyEnc(ctx, kSm4Key.data()), 0);
  Bytes block = kSm4Plain;
  for (int i = 0; i < 1000000; ++i)
    ASSERT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, 16, block.data(), block.data()), 0);
  EXPECT_EQ(toHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(SrSm4, InPlaceEcbTreatsBlocksIndependently) {
  // Two equal blocks give two equal cipher blocks; a changed first block
  // leaves the second cipher block as it was.
  Bytes buf = kSm4Plain;
  buf.insert(buf.end(), kSm4Plain.begin(), kSm4Plain.end());
  Sm4Context ctx;
  ASSERT_EQ(sm4SetKeyEnc(ctx, kSm4Key.data()), 0);
  ASSERT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, 32, buf.data(), buf.data()), 0);
  EXPECT_EQ(toHex(buf), "681edf34d206965e86b3e94f536e4246681edf34d206965e86b3e94f536e4246");

  Bytes other = kSm4Plain;
  other[0] ^= 1;
  other.insert(other.end(), kSm4Plain.begin(), kSm4Plain.end());
  ASSERT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, 32, other.data(), other.data()), 0);
  EXPECT_NE(Bytes(other.begin(), other.begin() + 16), Bytes(buf.begin(), buf.begin() + 16));
  EXPECT_EQ(Bytes(other.begin() + 16, other.end()), Bytes(buf.begin() + 16, buf.end()));

  Sm4Context dec;
  ASSERT_EQ(sm4SetKeyDec(dec, kSm4Key.data()), 0);
  ASSERT_EQ(sm4CryptEcb(dec, SM4_DECRYPT, 32, buf.data(), buf.data()), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), kSm4Plain);
  EXPECT_EQ(Bytes(buf.begin() + 16, buf.end()), kSm4Plain);
}

TEST(SrSm4, PartialBlockIsNeverReadOrWrittenPastTheBuffer) {
  // Buffers of exactly the given length on the heap: AddressSanitizer reports
  // any access beyond them. A partial block fails and writes nothing.
  Sm4Context ctx;
  ASSERT_EQ(sm4SetKeyEnc(ctx, kSm4Key.data()), 0);
  for (int len : {1, 15, 17, 20, 31}) {
    SCOPED_TRACE(len);
    auto in = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(len));
    auto out = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(len));
    std::memset(in.get(), 0x5A, static_cast<std::size_t>(len));
    std::memset(out.get(), 0xEE, static_cast<std::size_t>(len));
    EXPECT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, len, in.get(), out.get()), -1);
    for (int i = 0; i < len; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 0xEE);
  }
  EXPECT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, -16, nullptr, nullptr), -1);
  EXPECT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, 0, nullptr, nullptr), 0);
}

TEST(SrSm4, UnkeyedContextFails) {
  Sm4Context ctx;
  Bytes out(16, 0xEE);
  EXPECT_EQ(sm4CryptEcb(ctx, SM4_ENCRYPT, 16, kSm4Plain.data(), out.data()), -1);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(SrSm4, ContextsKeepTheirOwnKeys) {
  // The driver, the envelope codec and a telecom step each hold a context:
  // keying one never changes another.
  Sm4Context a, b;
  ASSERT_EQ(sm4SetKeyEnc(a, kSm4Key.data()), 0);
  const Bytes otherKey(16, 0x42);
  ASSERT_EQ(sm4SetKeyEnc(b, otherKey.data()), 0);
  Bytes out(16);
  ASSERT_EQ(sm4CryptEcb(a, SM4_ENCRYPT, 16, kSm4Plain.data(), out.data()), 0);
  EXPECT_EQ(toHex(out), "681edf34d206965e86b3e94f536e4246");
}

// Published DES known answers (FIPS 46-3 algorithm): each run as single DES
// (8-byte key), as two-key triple DES with equal halves and as three-key
// triple DES with three equal keys; all three must give the same block.
struct DesVector {
  const char* key;
  const char* plain;
  const char* cipher;
};
const DesVector kDesVectors[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},  // worked example
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81 "Now is t"
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},  // SP 800-17 variable text
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // SP 800-17 variable key
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
};

TEST(SrDes3, PublishedSingleDesVectorsAtEveryKeyLength) {
  for (const auto& v : kDesVectors) {
    SCOPED_TRACE(v.key);
    const Bytes k = hex(v.key);
    Bytes k16 = k;
    k16.insert(k16.end(), k.begin(), k.end());
    Bytes k24 = k16;
    k24.insert(k24.end(), k.begin(), k.end());
    for (const Bytes* key : {&k, static_cast<const Bytes*>(&k16), static_cast<const Bytes*>(&k24)}) {
      Des3Context ctx;
      ASSERT_EQ(des3SetEncKey(ctx, key->data(), static_cast<int>(key->size())), 0);
      const Bytes plain = hex(v.plain);
      Bytes out(8);
      ASSERT_EQ(des3CbcEncrypt(ctx, plain.data(), 8, out.data()), 0);
      EXPECT_EQ(toHex(out), v.cipher) << "key length " << key->size();

      Des3Context dctx;
      ASSERT_EQ(des3SetDecKey(dctx, key->data(), static_cast<int>(key->size())), 0);
      Bytes back(8);
      ASSERT_EQ(des3CbcDecrypt(dctx, out.data(), 8, back.data()), 0);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(SrDes3, ThreeKeyExampleUsesKeysInEncryptDecryptEncryptOrder) {
  // NIST SP 800-67 example (three keys, ECB); each one-block CBC call starts
  // from the zero IV, so it is one ECB block.
  const Bytes key = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const Bytes plain = hex("5468652071756663"  "6b2062726f776e20"  "666f78206a756d70");
  const char* expected[] = {"a826fd8ce53b855f", "cce21c8112256fe6", "68d5c05dd9b6b900"};
  Des3Context ctx;
  ASSERT_EQ(des3SetEncKey(ctx, key.data(), 24), 0);
  for (int i = 0; i < 3; ++i) {
    Bytes out(8);
    ASSERT_EQ(des3CbcEncrypt(ctx, plain.data() + 8 * i, 8, out.data()), 0);
    EXPECT_EQ(toHex(out), expected[i]);
  }
}

TEST(SrDes3, CbcChainsBlocksFromAZeroIv) {
  const Bytes plain = hex("4e6f772069732074 68652074696d6520 666f7220616c6c20");  // "Now is the time for all "
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"0123456789abcdef", "3fa40e8a984d48150b2e73f88dc5856a70a30640cc76dd8b"},
      {"0123456789abcdef23456789abcdef01", "b7835779ee26acb7c2f323d025e58b278b767e58910a00e0"},
      {"0123456789abcdef23456789abcdef01456789abcdef0123",
       "314f8327fa7a09a8fd9b21da8f3732775351c9f385748c81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = hex(c.key);
    Des3Context enc;
    ASSERT_EQ(des3SetEncKey(enc, key.data(), static_cast<int>(key.size())), 0);
    Bytes out(plain.size());
    ASSERT_EQ(des3CbcEncrypt(enc, plain.data(), static_cast<int>(plain.size()), out.data()), 0);
    EXPECT_EQ(toHex(out), c.cipher);

    // Decryption in place gives the plain text back.
    Des3Context dec;
    ASSERT_EQ(des3SetDecKey(dec, key.data(), static_cast<int>(key.size())), 0);
    ASSERT_EQ(des3CbcDecrypt(dec, out.data(), static_cast<int>(out.size()), out.data()), 0);
    EXPECT_EQ(out, plain);
  }
}

TEST(SrDes3, TwoKeyWithEqualHalvesIsSingleDes) {
  const Bytes half = hex("133457799bbcdff1");
  Bytes key16 = half;
  key16.insert(key16.end(), half.begin(), half.end());
  const Bytes plain = test::counting(24);
  Des3Context single, twoKey;
  ASSERT_EQ(des3SetEncKey(single, half.data(), 8), 0);
  ASSERT_EQ(des3SetEncKey(twoKey, key16.data(), 16), 0);
  Bytes a(24), b(24);
  ASSERT_EQ(des3CbcEncrypt(single, plain.data(), 24, a.data()), 0);
  ASSERT_EQ(des3CbcEncrypt(twoKey, plain.data(), 24, b.data()), 0);
  EXPECT_EQ(a, b);
}

TEST(SrDes3, OnlyWholeBlocksAreTouched) {
  // 20 bytes: the first 16 are encrypted, bytes 16-19 of the output stay as
  // they were and bytes 16-19 of the input are never read (exact-size heap
  // buffers, so AddressSanitizer sees any access beyond them).
  const Bytes key = hex("0123456789abcdef");
  Des3Context ctx;
  ASSERT_EQ(des3SetEncKey(ctx, key.data(), 8), 0);
  auto in = std::make_unique<std::uint8_t[]>(20);
  auto out = std::make_unique<std::uint8_t[]>(20);
  const Bytes plain = hex("4e6f772069732074 68652074696d6520 01020304");
  std::memcpy(in.get(), plain.data(), 20);
  std::memset(out.get(), 0xEE, 20);
  ASSERT_EQ(des3CbcEncrypt(ctx, in.get(), 20, out.get()), 0);
  EXPECT_EQ(toHex(Bytes(out.get(), out.get() + 16)), "3fa40e8a984d48150b2e73f88dc5856a");
  EXPECT_EQ(toHex(Bytes(out.get() + 16, out.get() + 20)), "eeeeeeee");

  Des3Context dctx;
  ASSERT_EQ(des3SetDecKey(dctx, key.data(), 8), 0);
  std::memset(in.get() + 16, 0x77, 4);
  ASSERT_EQ(des3CbcDecrypt(dctx, out.get(), 20, in.get()), 0);
  EXPECT_EQ(toHex(Bytes(in.get(), in.get() + 16)), toHex(Bytes(plain.begin(), plain.begin() + 16)));
  EXPECT_EQ(toHex(Bytes(in.get() + 16, in.get() + 20)), "77777777");
}

TEST(SrDes3, UnlistedKeyLengthIsAnErrorNotTheOldKey) {
  const Bytes key = hex("0123456789abcdef");
  const Bytes plain = hex("4e6f772069732074");
  for (auto setter : {&des3SetEncKey, &des3SetDecKey}) {
    Des3Context ctx;
    ASSERT_EQ(des3SetEncKey(ctx, key.data(), 8), 0);
    for (int len : {0, 7, 12, 15, 17, 23, 25, 32}) {
      SCOPED_TRACE(len);
      Bytes k(static_cast<std::size_t>(len) + 1, 0x31);
      ASSERT_EQ(des3SetEncKey(ctx, key.data(), 8), 0);
      EXPECT_EQ(setter(ctx, k.data(), len), -1);
      Bytes out(8, 0xEE);
      EXPECT_EQ(des3CbcEncrypt(ctx, plain.data(), 8, out.data()), -1);
      EXPECT_EQ(des3CbcDecrypt(ctx, plain.data(), 8, out.data()), -1);
      EXPECT_EQ(out, Bytes(8, 0xEE)) << "nothing written with a refused key";
    }
    EXPECT_EQ(setter(ctx, nullptr, 8), -1);
  }
  Des3Context fresh;
  Bytes out(8, 0xEE);
  EXPECT_EQ(des3CbcEncrypt(fresh, plain.data(), 8, out.data()), -1);
}

}  // namespace
}  // namespace sr
