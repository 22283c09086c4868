// The RSA routines on OpenSSL: a signature checked by OpenSSL's own
// verification and against a known answer, a certificate's key, and
// encryptInfo with its keys as settings.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "SRIDCardReader/codec/sr_rsa.h"
#include "platform/settings.h"
#include "test_bytes.h"

namespace sr {
namespace {

// A 1024-bit test key pair made for these tests (PKCS#8 and
// SubjectPublicKeyInfo, Base64 DER), a self-signed certificate of the same
// key, an EC certificate, and the SHA-256 signature of "zizar known answer"
// made with the openssl command line.
const char* kPrivateKey =
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgSLRoEPSAe9CuipXQ8DAR8DOW3Vi1x4DvhGXBA3ndgC/cypXaQSkqk9g3u21MNLQROH1NoCXFwIvc5EswtsRE15vtqstftC+pQLXUkI0lkqywwc+vtpPtSzxNfPLQcqwF5jYJhkK2FnMA7y+GIWWKAutqx5sgAMQZw1R0/pzdxTsCu5F36EZhWAXOIGjPR0UjrskVoFrFQNh/Qa0qQV3fVdxvi+UJUG7xNQ5IdoBGhdR6IGmY7JxYju113qXH8EWR3z0lHq/V1EokSOIlCoPoWMOcoL+T3Rg/xrjYFf/R5v7bz9dIJbgMrvJ2d/Oaacz4T8GCzpc+l/ENV7dqx7xTDLWkMIida7X6W4bO0QmSAKXU4OSwUYG1SYZfbREb5x29ncOATozIcBaje32ieeTMZd8J3E33IpRK39QBmoblfpUToZBZjH1Ms1spG9cStzZdOUYUXGtvT4Lh/cGIiwX9KJMxqlTbdTuKUKDlbeVyn6NArR6dHZziHc3AnHMiWaXNA9ZBUb/qbr1BSMS41gGXT1gRMMIuYHScPhtchgTOlL7PlcPjMwx3Gl+N4R1zN0HlC72fE/Z6H1hRuWCHi8zjDbhgADms7h3wYNCeTX7k2zr+nAxtLCAjK1V+ZC3SbVFO8Q2R5DYQUqfIjnlChpW4NQe8dYYshoo+abhUtKAiO2CVXYXgHKMT+P0y2o9bNDj1UjCd4c5sZuTnRn35sHRNwP+7GyMEndLtA4UG8FsI4r5YkwhI/Ei0rPsC5M19srC6v7c12BH3LBuVxKQMaK2T1WM8gITBqHayyM";
const char* kPublicKey =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCcvRL8LCCfBiCtTDw/RKeo+lIGyUljfbJJ0/73pUXmQM7o+Le3vOAEDFlg1u06hAC4lcrvC67aYBx+dsK7nK7IzvoUjVR30O23s866J/q6cWJWbHQaiBkqHmzPch1qaVNE70B9WvgSAUiBobsbeI5RGRj7ugev6G2qxcF5uAtvVwIDAQAB";
const char* kCertificate =
    "MIICBjCCAW+gAwIBAgIUcR4dsihhBlpNUuWZ0rQci9hBpUowDQYJKoZIhvcNAQELBQAwFTETMBEGA1UEAwwKWml6YXIgVGVzdDAeFw0yNjEyMTcxMzU2MjRaFw0zNjEyMTQxMzU2MjRaMBUxEzARBgNVBAMMClppemFyIFRlc3QwgZ8wDQYJKoZIhvcNAQEBBQADgY0AMIGJAoGBAJy9EvwsIJ8GIK1MPD9Ep6j6UgbJSWN9sknT/velReZAzuj4t7e84AQMWWDW7TqEALiVyu8LrtpgHH52wrucrsjO+hSNVHfQ7bezzron+rpxYlZsdBqIGSoebM9yHWppU0TvQH1a+BIBSIGhuxt4jlEZGPu6B6/obarFwXm4C29XAgMBAAGjUzBRMB0GA1UdDgQWBBRBH6n04RT6Mn/V1D25fu5u9oQmRDAfBgNVHSMEGDAWgBRBH6n04RT6Mn/V1D25fu5u9oQmRDAPBgNVHRMBAf8EBTADAQH/MA0GCSqGSIb3DQEBCwUAA4GBAJX4SEicyabrYMAr5DL0lTYgBtiFZBztVx+2WSTchcN/0VqKaOvkwzrEN+LEJlNdaZVxQu40/KT9ZlVnuWCWs8WB3TiaxX85A2xqy5hrMzJMw5MYpkqnewhxCmkYHnwOYhnlLJtvkNm0vN44Y494J3On9UnH+wgAh3er+pixN0/i";
const char* kEcCertificate =
    "MIIBezCCASGgAwIBAgIUKJx5fKdqOc4OJ1CmQDyLgW55vlUwCgYIKoZIzj0EAwIwEzERMA8GA1UEAwwIWml6YXIgRUMwHhcNMjYxMjE3MTM1NjI0WhcNMzYxMjE0MTM1NjI0WjATMREwDwYDVQQDDAhaaXphciBFQzBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJ2SoNP5vf29Ca6S+n/RDKFeoW+QzvHBAqIkZMPpu88UnZNuA2+73Jm8i0zajhQqgSLFwoy23tY7LQOmGWGfsfWjUzBRMB0GA1UdDgQWBBSALD5YuHe1e2UFtUq4g4RcB5xMPzAfBgNVHSMEGDAWgBSALD5YuHe1e2UFtUq4g4RcB5xMPzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCLzOWW/gMJJjRrghrbyOqNTYQGCoaayZ1Dl0YFt9tcGQIgXLHiuCCcd1iVH9qv3OuKqOde+sVzMa2mx8kFsI5g0p0=";
// PKCS#1 v1.5 signing takes no random input, so one key and one text give the same bytes each time
// and a fixed answer can be compared. A 1024-bit key gives 128 bytes, 256 hex digits here.
const char* kKnownSignature =
    "3688e696c96552f757950b34ccd18fea6de0f9e35eaae983f0dbfbd6c6457d240f1e862b9841a9b9c6a2f10aec5ab841b8e8d7d73b1231b7301154973405e5edbf04d1a6588ec0ac72b288b941324bf345ce5d4749b55b16a61a78e1fb70dba0023fafbc0cee8286919ab227b1dd1d407afce9c7ea4be7c441745b0e976d2389";

// Checks a signature through OpenSSL alone, independently of the signing routine under test. pctx
// belongs to md and is freed with it. The chain stops at the first failing call, so a pctx left
// null by a failed init is not used, and results are compared with 1 because OpenSSL reports
// failures as 0 or negative values.
bool verifySha256(const Bytes& data, const Bytes& sig, EVP_PKEY* pub) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Undoes a private-key operation with the public key and returns the text inside the padding. No
// digest is set on the context, so the content comes back as it was padded. len goes in as the
// buffer size and comes out as the text's length: 128 in and 11 out for an eleven-digit number
// under a 1024-bit key.
std::string recover(const Bytes& cipher, EVP_PKEY* pub) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(pub)));
  std::size_t len = out.size();
  const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, out.data(), &len, cipher.data(), cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)) : "<failed>";
}

// EVP_EncodeBlock ends its output with a NUL, hence the extra byte, and returns the length without
// it, which the resize applies. Four input bytes give 4 * ((4 + 2) / 3) = 8 characters in a buffer
// of 9.
std::string base64(const Bytes& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The bit count travels through variable arguments and is read back as size_t, so the cast is
// needed. The RsaKey owns the new key and frees it through EvpPkeyFree.
RsaKey freshKey() { return RsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), EvpPkeyFree{}); }

TEST(SrRsa, SignatureMatchesKnownAnswerAndVerifies) {
  const RsaKey key = rsaPrivateKeyFromBase64(kPrivateKey);
  ASSERT_TRUE(key);
  const std::string text = "zizar known answer";
  const Bytes data(text.begin(), text.end());
  const Bytes sig = PKCSSignBytesSHA256withRSA(data, key);
  EXPECT_EQ(test::toHex(sig), kKnownSignature);

  const RsaKey pub = rsaPublicKeyFromBase64(kPublicKey);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(verifySha256(data, sig, pub.get()));
  // One flipped bit, 'z' (0x7a) to '{' (0x7b), must be enough to make the signature fail.
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_FALSE(verifySha256(other, sig, pub.get()));

  // A fresh pair: the signature has the key's size and verifies.
  const RsaKey fresh = freshKey();
  const Bytes sig2 = PKCSSignBytesSHA256withRSA(data, fresh);
  EXPECT_EQ(sig2.size(), 128u);
  EXPECT_TRUE(verifySha256(data, sig2, fresh.get()));
  EXPECT_TRUE(PKCSSignBytesSHA256withRSA(data, nullptr).empty());
  EXPECT_TRUE(PKCSSignBytesSHA256withRSA(data, pub).empty());  // a public key cannot sign
}

TEST(SrRsa, CertificateGivesItsRsaKey) {
  const RsaKey key = keyStringToSecKeyRef(kCertificate);
  ASSERT_TRUE(key);
  const RsaKey pub = rsaPublicKeyFromBase64(kPublicKey);
  // EVP_PKEY_eq gives 0 for different keys and negative values for keys it cannot compare, so only
  // 1 means equal.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1);
  EXPECT_FALSE(keyStringToSecKeyRef(kEcCertificate));           // not RSA
  EXPECT_FALSE(keyStringToSecKeyRef(""));
  EXPECT_FALSE(keyStringToSecKeyRef("not base64 at all!"));
  // Four hundred characters are whole groups of four, so this is still well-formed Base64 for 300
  // bytes; what is cut short is the DER inside.
  EXPECT_FALSE(keyStringToSecKeyRef(std::string(kCertificate).substr(0, 400)));  // cut short
  EXPECT_FALSE(keyStringToSecKeyRef(kPublicKey));               // a key, not a certificate
}

// Settings outlive a single test, so they are cleared on both sides: keys left by another test
// would upset the check that nothing is encrypted without keys.
class SrEncryptInfo : public ::testing::Test {
 protected:
  void SetUp() override { platform::settings().reset(); }
  void TearDown() override { platform::settings().reset(); }
};

TEST_F(SrEncryptInfo, RoundTripWithKeysFromSettings) {
  const RsaKey pair = freshKey();
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pair.get());
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself, and OPENSSL_free must release it.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  ASSERT_GT(n, 0);
  const std::string priv = base64(Bytes(der, der + n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // Back to null, so that the next i2d call allocates anew and does not write through the pointer
  // just freed.
  der = nullptr;
  n = i2d_PUBKEY(pair.get(), &der);
  const std::string pub = base64(Bytes(der, der + n));
  OPENSSL_free(der);

  EXPECT_TRUE(encryptInfo("13912345678").empty());  // no keys set: nothing built in
  registerRsaSettings();
  EXPECT_TRUE(platform::settings().isSecret(kRsaPrivateKeySetting));
  platform::settings().set(kRsaPrivateKeySetting, priv);
  platform::settings().set(kRsaPublicKeySetting, pub);
  const Bytes cipher = encryptInfo("13912345678");
  ASSERT_EQ(cipher.size(), 128u);
  // encryptInfo applies the private key, so the public half of the pair is what opens the result.
  EXPECT_EQ(recover(cipher, pair.get()), "13912345678");
  // PKCS#1 v1.5 padding takes at least 11 bytes of the 128-byte block, which leaves 117; one more
  // must give an empty result.
  EXPECT_EQ(encryptInfo(std::string(117, 'x')).size(), 128u);  // the longest text a 1024-bit key takes
  EXPECT_TRUE(encryptInfo(std::string(118, 'x')).empty());

  // A public key of another pair does not recover the text: nothing returned.
  platform::settings().set(kRsaPublicKeySetting, kPublicKey);
  EXPECT_TRUE(encryptInfo("13912345678").empty());
  platform::settings().set(kRsaPrivateKeySetting, "garbage");
  EXPECT_TRUE(encryptInfo("13912345678").empty());
}

// An empty text decodes to an empty value, while bad input gives no value at all. "TWE=" carries
// three characters of six bits, 18 in total: 16 of them make 'M' and 'a'. "TWF" is not a whole
// group of four, and '*' is outside the alphabet.
TEST(SrRsaBase64, DecodesPaddingAndRefusesGarbage) {
  EXPECT_EQ(base64Decode("TWE="), Bytes({'M', 'a'}));
  EXPECT_EQ(base64Decode("TQ=="), Bytes({'M'}));
  EXPECT_EQ(base64Decode("TWFu\nTWFu"), Bytes({'M', 'a', 'n', 'M', 'a', 'n'}));
  EXPECT_EQ(base64Decode(""), Bytes());
  EXPECT_FALSE(base64Decode("TWF"));
  EXPECT_FALSE(base64Decode("TW*u"));
}

}  // namespace
}  // namespace sr
