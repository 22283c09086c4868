// BSSecurity and the conversions: the worked examples, the bounds, and RSA
// against a key made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"
#include "dc_test_support.h"

namespace {

const Bytes kKey = hexBytes("0123456789ABCDEF");

// Five bytes are filled with three zeros to one 8-byte block, and decryption takes trailing zeros
// off again. A full block gets no extra block, and empty input gives an empty cipher, not a
// failure.
TEST(BSSecurityDes, ZeroPaddingAndTrailingZeroStripping) {
  const Bytes five = hexBytes("0102030405");
  auto c5 = BSSecurity::desEncryptRawData(kKey, five);
  ASSERT_TRUE(c5);
  EXPECT_EQ(c5->size(), 8u);
  EXPECT_EQ(BSSecurity::desDecryptRipeData(kKey, *c5), five);

  auto c8 = BSSecurity::desEncryptRawData(kKey, hexBytes("0102030405060708"));
  ASSERT_TRUE(c8);
  EXPECT_EQ(c8->size(), 8u);
  auto c0 = BSSecurity::desEncryptRawData(kKey, {});
  ASSERT_TRUE(c0);
  EXPECT_TRUE(c0->empty());

  // Plain text ending in zero comes back short (kept as it always was).
  auto cz = BSSecurity::desEncryptRawData(kKey, hexBytes("0102030400"));
  EXPECT_EQ(BSSecurity::desDecryptRipeData(kKey, *cz), hexBytes("01020304"));
  // ... while the unstripped form keeps every byte.
  auto raw = BSSecurity::dealDesDataContextPaddingWithKey(*cz, BSSecurity::kOperationDecrypt,
                                                          BSSecurity::kOptionECBMode, kKey);
  EXPECT_EQ(raw, hexBytes("0102030400000000"));
  // Zeros only become empty.
  auto zeros = BSSecurity::desEncryptRawData(kKey, Bytes(8, 0));
  EXPECT_EQ(BSSecurity::desDecryptRipeData(kKey, *zeros), Bytes{});
}

// The round trips above would pass with any matching pair of functions; a fixed cipher text pins
// down the algorithm and the byte order.
TEST(BSSecurityDes, KnownAnswerIsSingleDes) {
  // FIPS 81 example: key 0123456789ABCDEF, "Now is t" -> 3FA40E8A984D4815.
  const Bytes plain{'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  EXPECT_EQ(BSSecurity::desEncryptRawData(kKey, plain), hexBytes("3FA40E8A984D4815"));
}

TEST(BSSecurityDes, RefusesWhatItCannotDo) {
  EXPECT_FALSE(BSSecurity::desDecryptRipeData(kKey, Bytes(7, 1)));
  EXPECT_FALSE(BSSecurity::desEncryptRawData(hexBytes("01020304"), Bytes(8, 1)));  // short key: never read past
  EXPECT_FALSE(BSSecurity::dealDesDataContextPaddingWithKey(std::nullopt, 0, 2, kKey));
  EXPECT_FALSE(BSSecurity::dealDesDataContextPaddingWithKey(Bytes(5, 1), 0, BSSecurity::kOptionECBMode, kKey));
  // PKCS#7 through the option bits: 5 bytes become one block and come back.
  auto padded = BSSecurity::dealDesDataContextPaddingWithKey(Bytes(5, 1), 0, 3, kKey);
  // PKCS#7 adds three bytes of value 3, and decryption (operation 1) reads that count to remove
  // them, so it does not depend on stripping zeros.
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 8u);
  EXPECT_EQ(BSSecurity::dealDesDataContextPaddingWithKey(*padded, 1, 3, kKey), Bytes(5, 1));
  EXPECT_FALSE(BSSecurity::des3EncryptRawData(kKey, Bytes(8, 1)));
  EXPECT_FALSE(BSSecurity::des3DecryptRipeData(kKey, Bytes(8, 1)));
  EXPECT_FALSE(BSSecurity::rsaDecryptRipeData(kKey, Bytes(8, 1)));
}

TEST(BSSecurityKeys, RandomKeysHaveTheirLengths) {
  auto a = BSSecurity::genDesKey(), b = BSSecurity::genDesKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 8u);
  // Two random 8-byte keys could be equal, but the chance is negligible; a generator that repeats
  // itself would fail here.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(BSSecurity::genDes3Key()->size(), 24u);
}

// Holds one key pair and its public half in two encodings: pkcs1 is the bare key that the
// encryption takes, spki wraps the same key in the X.509 header.
struct RsaKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  Bytes pkcs1, spki;
  explicit RsaKey(int bits) {
    pkey.reset(EVP_RSA_gen(bits));
    // With a null pointer OpenSSL allocates the output itself and the caller frees it. p must be
    // null again before the second call, or that call would write into the freed buffer.
    unsigned char* p = nullptr;
    int n = i2d_PublicKey(pkey.get(), &p);
    pkcs1.assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_PUBKEY(pkey.get(), &p);
    spki.assign(p, p + n);
    OPENSSL_free(p);
  }
  Bytes decrypt(const Bytes& c) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t len = c.size();
    // The plain text is never longer than the cipher block, so this room is enough; the call then
    // sets len to the real length, and the resize drops the rest.
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c.data(), c.size()) != 1) return {};
    out.resize(len);
    return out;
  }
};

TEST(BSSecurityRsa, EncryptsInChunksOfBlockSizeLess11) {
  RsaKey key(1024);  // block 128, chunks of 117
  Bytes data(250);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  // PKCS#1 v1.5 encryption padding is random, so the cipher differs from run to run and is checked
  // by decrypting each 128-byte block and joining the parts in order.
  auto cipher = BSSecurity::rsaEncryptRawData(key.pkcs1, data);
  ASSERT_TRUE(cipher);
  ASSERT_EQ(cipher->size(), 3u * 128);  // 117 + 117 + 16
  Bytes back;
  for (int k = 0; k < 3; ++k) {
    Bytes part = key.decrypt(Bytes(cipher->begin() + k * 128, cipher->begin() + (k + 1) * 128));
    back.insert(back.end(), part.begin(), part.end());
  }
  EXPECT_EQ(back, data);
  // The header of the X.509 form comes off to give the PKCS#1 key.
  EXPECT_EQ(BSSecurity::stripPublicKeyHeader(key.spki), key.pkcs1);
  // A key that does not parse gives nothing, never a partial cipher.
  EXPECT_FALSE(BSSecurity::rsaEncryptRawData(Bytes(key.pkcs1.begin(), key.pkcs1.end() - 3), data));
  EXPECT_FALSE(BSSecurity::rsaEncryptRawData({}, data));
}

TEST(BSSecurityParsers, StripPublicKeyHeaderRefusesMismatches) {
  // 81 says that one length byte follows. After the algorithm block come the bit string tag 03
  // with its own length and the unused-bits byte 00; what is left is the key.
  const Bytes good = hexBytes("3081 9F 300D06092A864886F70D0101010500 0381 8D 00 AABB");
  EXPECT_EQ(BSSecurity::stripPublicKeyHeader(good), hexBytes("AABB"));
  const Bytes cases[] = {
      {},
      hexBytes("31"),
      hexBytes("30"),                                        // no length
      hexBytes("3085"),                                      // length form too long
      hexBytes("3084 0000"),                                 // length bytes run past
      hexBytes("3010 300D06092A864886F70D0101010501 03 01 00"),  // algorithm differs
      hexBytes("3010 300D06092A864886F70D0101010500 04 01 00"),  // not a bit string
      hexBytes("3010 300D06092A864886F70D0101010500 03 01 01"),  // unused-bits byte not 0
      hexBytes("3010 300D06092A864886F70D0101010500 03"),        // ends early
  };
  for (const Bytes& c : cases) EXPECT_FALSE(BSSecurity::stripPublicKeyHeader(c)) << c.size();
}

TEST(BSSecurityParsers, Base64SkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ(BSSecurity::base64_decode("TWFu"), (Bytes{'M', 'a', 'n'}));
  EXPECT_EQ(BSSecurity::base64_decode("T W\nF*u"), (Bytes{'M', 'a', 'n'}));
  EXPECT_EQ(BSSecurity::base64_decode("TWE="), (Bytes{'M', 'a'}));
  EXPECT_EQ(BSSecurity::base64_decode("+/+/"), hexBytes("FBFFBF"));
  EXPECT_EQ(BSSecurity::base64_decode(""), Bytes{});
}

TEST(Convertion, HexAndDigest) {
  EXPECT_EQ(NSDataConvertion::hexStr(hexBytes("00AB7F")), "00AB7F");
  EXPECT_EQ(NSDataConvertion::hexStr({}), "");
  EXPECT_EQ(NSStringConvertion::hexData("00ab7F"), hexBytes("00AB7F"));
  // A non-hex digit, an odd count, no digits and a leading space: the whole text is refused, not
  // read up to the bad character.
  for (const char* bad : {"0G", "ABC", "", " 0"}) EXPECT_FALSE(NSStringConvertion::hexData(bad)) << bad;
  EXPECT_EQ(NSStringConvertion::md5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_FALSE(NSDataConvertion::md5Data({}));
  // Empty text gives no digest at all, not the MD5 of zero bytes.
  EXPECT_EQ(NSStringConvertion::md5String(""), "");
  EXPECT_EQ(NSStringConvertion::utf8DataPadding("abc"), (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(NSStringConvertion::utf8DataPadding("abcdefgh").size(), 8u);
}

TEST(Convertion, TextUtilities) {
  using namespace NSStringConvertion;
  EXPECT_EQ(trimString(" \tab c\t "), "ab c");
  EXPECT_EQ(trimSpecifity("a-b_c-d", "-_"), "abcd");
  // Multi-byte characters count as one unit here and in insertStringSpace, so these UTF-8
  // sequences are not split.
  EXPECT_EQ(trimSpecifity("甲乙丙", "乙"), "甲丙");
  EXPECT_EQ(insertStringSpace("abcdef", "-", 2), "ab-cd-ef");
  EXPECT_EQ(insertStringSpace("abcde", "-", 2), "ab-cd-e");
  EXPECT_EQ(insertStringSpace("abc", "-", 0), "abc");
  EXPECT_EQ(insertStringSpace("甲乙丙丁", " ", 2), "甲乙 丙丁");
  // Each X takes the next character and other pattern characters are copied. Left-over input is
  // appended, as in ab-cdef, and the output stops when the input runs out, so "ab" gets no
  // trailing dash.
  EXPECT_EQ(formatWithFormatString("abcdefghijk", "XXX XXXX XXXX"), "abc defg hijk");
  EXPECT_EQ(formatWithFormatString("abcdef", "XX-"), "ab-cdef");
  EXPECT_EQ(formatWithFormatString("ab", "X-X-X-X"), "a-b");
  EXPECT_EQ(formatWithFormatString("", "XX"), "");
  EXPECT_EQ(formatWithFormatString("ab", ""), "ab");
  // The text goes in groups of three, a lead character and two hex digits: %41 gives 41, %7f gives
  // 7F, and :zz, which has no hex digits, gives 00. The incomplete group %4 gives nothing.
  EXPECT_EQ(networkDataToNSData("%41%7f:zz"), hexBytes("417F00"));
  EXPECT_EQ(networkDataToNSData(""), Bytes{});
  EXPECT_FALSE(networkDataToNSData("%4"));
  EXPECT_EQ(splitStrByKey("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitStrByKey("abc", "::"), (std::vector<std::string>{"abc"}));
  // Empty text or an empty separator gives no list, while a separator that is not found gives the
  // whole text as one entry.
  EXPECT_FALSE(splitStrByKey("", ","));
  EXPECT_FALSE(splitStrByKey("a", ""));
}

}  // namespace
