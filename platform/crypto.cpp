/*
 * Runs DES, MD5 and random bytes through OpenSSL. desEcb goes through desCrypt, which uses the
 * fetched single DES ciphers when they loaded and otherwise hands over to desCryptEde, whose
 * cipher and key come from desCipher. Both paths end in runDes, which makes a fresh cipher context
 * for each call. The one piece of shared state is the cipher table in singleDes, built on first
 * use and only read afterwards, so callers need no set-up call.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace platform::crypto {

std::optional<DesCipher> desCipher(std::span<const std::uint8_t> key, bool ecb) {
  DesCipher c;
  switch (key.size()) {
    case 24:
      c.cipher = ecb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
      std::memcpy(c.material.data(), key.data(), 24);
      return c;
    case 16:
      c.cipher = ecb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
      // Two-key EDE reads 16 bytes of material; the last 8 stay zero and are not used.
      std::memcpy(c.material.data(), key.data(), 16);
      return c;
    case 8:
      // E(k) D(k) E(k) is single DES.
      c.cipher = ecb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
      std::memcpy(c.material.data(), key.data(), 8);
      std::memcpy(c.material.data() + 8, key.data(), 8);
      return c;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> desEcb(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data, bool encrypt) {
  return desCrypt(key, data, encrypt, true, false);
}

namespace {

// Single DES ciphers of the legacy provider, loaded once into a library
// context of our own so the process's default context is left as it is.
// Both null when the provider is missing.
struct SingleDes {
  OSSL_LIB_CTX* context = nullptr;
  const EVP_CIPHER* ecb = nullptr;
  const EVP_CIPHER* cbc = nullptr;
};

const SingleDes& singleDes() {
  // The static initialiser runs once even when threads race for it. A failed load is remembered
  // too, so desCrypt then stays on the EDE path until the process ends.
  static const SingleDes des = [] {
    SingleDes d;
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr) return d;
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    // Both or neither: callers test only ecb before using either cipher. EVP_CIPHER_free accepts
    // null, so whichever one was fetched is released.
    if (ecb == nullptr || cbc == nullptr) {
      EVP_CIPHER_free(ecb);
      EVP_CIPHER_free(cbc);
      return d;
    }
    // The context, its provider and the ciphers live as long as the process.
    d.context = ctx;
    d.ecb = ecb;
    d.cbc = cbc;
    return d;
  }();
  return des;
}

std::optional<std::vector<std::uint8_t>> runDes(const EVP_CIPHER* cipher, const std::uint8_t* key,
                                                std::span<const std::uint8_t> data, bool encrypt,
                                                bool ecb, bool pkcs7Padding) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const std::uint8_t iv[8] = {};
  // The key comes without a length: OpenSSL reads as many bytes as the cipher wants, 8 for single
  // DES and 16 for two-key EDE, so the caller must supply them.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key, ecb ? nullptr : iv, encrypt ? 1 : 0, nullptr) != 1)
    return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs7Padding ? 1 : 0);
  // Padding adds 1 to 8 bytes, so one extra block is enough: 13 bytes encrypt to 16, and 16 bytes
  // to 24.
  std::vector<std::uint8_t> out(data.size() + 8);
  int n = 0, tail = 0;
  if (!data.empty() &&
      EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
    return std::nullopt;
  // When decrypting with padding, the last block is held back until this call, which checks its
  // padding; a malformed one gives no result.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

bool singleDesAvailable() { return singleDes().ecb != nullptr; }

std::optional<std::vector<std::uint8_t>> desCrypt(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data, bool encrypt,
                                                  bool ecb, bool pkcs7Padding) {
  if (key.size() < 8) return std::nullopt;
  if (!pkcs7Padding && data.size() % 8 != 0) return std::nullopt;
  const SingleDes& des = singleDes();
  if (des.ecb == nullptr) return desCryptEde(key, data, encrypt, ecb, pkcs7Padding);
  return runDes(ecb ? des.ecb : des.cbc, key.data(), data, encrypt, ecb, pkcs7Padding);
}

std::optional<std::vector<std::uint8_t>> desCryptEde(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data, bool encrypt,
                                                     bool ecb, bool pkcs7Padding) {
  if (key.size() < 8) return std::nullopt;
  if (!pkcs7Padding && data.size() % 8 != 0) return std::nullopt;
  // Only 8 bytes are passed on because desCipher picks the cipher by length: a 16-byte key would
  // otherwise run as two-key EDE with different halves.
  const auto c = desCipher(key.first(8), ecb);
  if (!c) return std::nullopt;
  return runDes(c->cipher, c->material.data(), data, encrypt, ecb, pkcs7Padding);
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

bool randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace platform::crypto
