/*
 * Offers DES, RSA public-key encryption, random keys and Base64 and DER decoding as functions that
 * keep no state between calls. The two DES helpers bring their data to whole blocks, or insist on
 * it, and share one cipher call. A public key held as Base64 text can go through base64_decode,
 * then stripPublicKeyHeader, then rsaEncryptRawData, which expects the inner key that the strip
 * returns. Failures come back as an empty optional, except in base64_decode, which skips what it
 * cannot read.
 */
#include "SYDIDCardReader/bs_security.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto.h"

using Bytes = BSSecurity::Bytes;

std::optional<Bytes> BSSecurity::dealDesDataContextPaddingWithKey(const std::optional<Bytes>& data,
                                                                  std::uint32_t operation,
                                                                  std::uint32_t options,
                                                                  std::span<const std::uint8_t> key) {
  // The operation is checked here because the call below reduces it to encrypt or not; an unknown
  // value would otherwise run as a decryption.
  if (!data || operation > kOperationDecrypt) return std::nullopt;
  auto out = platform::crypto::desCrypt(key, *data, operation == kOperationEncrypt,
                                        (options & kOptionECBMode) != 0,
                                        (options & kOptionPKCS7Padding) != 0);
  // The output room is the data length plus 8, rounded down to whole blocks;
  // nothing the cipher produces can exceed it.
  if (out && out->size() > ((data->size() + 8) & ~std::size_t{7})) return std::nullopt;
  return out;
}

std::optional<Bytes> BSSecurity::desEncryptRawData(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data) {
  Bytes padded(data.begin(), data.end());
  // Ten bytes become (10 + 7) / 8 * 8 = 16, the last six zero. The original length is not
  // recorded, so the receiver must know it or strip the zeros.
  if (padded.size() % 8 != 0) padded.resize((padded.size() + 7) / 8 * 8, 0);
  return dealDesDataContextPaddingWithKey(padded, kOperationEncrypt, kOptionECBMode, key);
}

std::optional<Bytes> BSSecurity::desDecryptRipeData(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> data) {
  if (data.size() % 8 != 0) return std::nullopt;
  auto out = dealDesDataContextPaddingWithKey(Bytes(data.begin(), data.end()), kOperationDecrypt,
                                              kOptionECBMode, key);
  if (!out) return std::nullopt;
  while (!out->empty() && out->back() == 0) out->pop_back();
  return out;
}

namespace {
// Gives either n random bytes or nothing, so a buffer left unfilled by a failed generator is never
// used as a key.
std::optional<Bytes> randomKey(std::size_t n) {
  Bytes k(n);
  if (!platform::crypto::randomBytes(k)) return std::nullopt;
  return k;
}
}  // namespace

std::optional<Bytes> BSSecurity::genDesKey() { return randomKey(8); }
std::optional<Bytes> BSSecurity::genDes3Key() { return randomKey(24); }

std::optional<Bytes> BSSecurity::des3EncryptRawData(std::span<const std::uint8_t>,
                                                    std::span<const std::uint8_t>) {
  return std::nullopt;
}
std::optional<Bytes> BSSecurity::des3DecryptRipeData(std::span<const std::uint8_t>,
                                                     std::span<const std::uint8_t>) {
  return std::nullopt;
}
std::optional<Bytes> BSSecurity::rsaDecryptRipeData(std::span<const std::uint8_t>,
                                                    std::span<const std::uint8_t>) {
  return std::nullopt;
}

// Splits the data into chunks and joins the cipher blocks. A 2048-bit key has 256-byte blocks and
// 245-byte chunks, so 500 bytes go in as 245, 245 and 10 and come out as 768. Empty data gives an
// empty result, not a failure.
std::optional<Bytes> BSSecurity::rsaEncryptRawData(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data) {
  if (key.empty()) return std::nullopt;
  const unsigned char* p = key.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.size())), &EVP_PKEY_free);
  if (!pkey) return std::nullopt;
  const int block = EVP_PKEY_get_size(pkey.get());
  // PKCS#1 v1.5 padding takes at least 11 bytes of every block.
  const int chunk = block - 11;
  if (chunk <= 0) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return std::nullopt;
  Bytes out;
  for (std::size_t off = 0; off < data.size(); off += static_cast<std::size_t>(chunk)) {
    const std::size_t n = std::min(data.size() - off, static_cast<std::size_t>(chunk));
    // EVP_PKEY_encrypt reads this as the room available and overwrites it with the length written,
    // so it is set afresh for each chunk.
    std::size_t outLen = static_cast<std::size_t>(block);
    Bytes cipher(outLen);
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &outLen, data.data() + off, n) != 1)
      return std::nullopt;
    out.insert(out.end(), cipher.begin(), cipher.begin() + static_cast<long>(outLen));
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWFu", T is 19
// and W is 22: acc becomes 19 * 64 + 22 = 1238 with 12 bits, 1238 >> 4 gives the byte 77, and the
// low four bits stay for the next character. Fewer than eight bits left at the end are dropped.
Bytes BSSecurity::base64_decode(const std::string& text) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

namespace {
// Reads a DER length at i (one byte below 0x81, or 0x81..0x84 and that many
// bytes); moves i past it. False when it runs past the end or is malformed.
bool derLength(std::span<const std::uint8_t> d, std::size_t& i) {
  if (i >= d.size()) return false;
  const std::uint8_t b = d[i++];
  if (b < 0x81) return true;
  if (b > 0x84) return false;
  // The low bits count the length bytes that follow: 0x82 means two, so i moves three bytes in
  // all. The length value itself is skipped, not returned.
  const std::size_t n = b - 0x80u;
  if (d.size() - i < n) return false;
  i += n;
  return true;
}
}  // namespace

// Walks the wrapper from front to back: outer tag and length, the 15 algorithm bytes, which must
// match exactly, then the bit string's tag, length and zero count of unused bits. Everything after
// that is returned as the key.
std::optional<Bytes> BSSecurity::stripPublicKeyHeader(std::span<const std::uint8_t> der) {
  static constexpr std::uint8_t kRsaAlgorithm[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                     0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  std::size_t i = 0;
  if (der.empty() || der[i++] != 0x30) return std::nullopt;
  if (!derLength(der, i)) return std::nullopt;
  // One size test covers the whole comparison loop, which reads without further checks.
  if (der.size() - i < sizeof kRsaAlgorithm) return std::nullopt;
  for (std::uint8_t b : kRsaAlgorithm)
    if (der[i++] != b) return std::nullopt;
  if (i >= der.size() || der[i++] != 0x03) return std::nullopt;
  if (!derLength(der, i)) return std::nullopt;
  if (i >= der.size() || der[i++] != 0x00) return std::nullopt;
  return Bytes(der.begin() + static_cast<long>(i), der.end());
}
