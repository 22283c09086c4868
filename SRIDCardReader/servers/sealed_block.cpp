/*
 * Packs bytes into length-prefixed SM4 blocks and unpacks them, and computes the SHA-1 signature
 * text of a login. sealBlock and openSealedBlock are inverses and must agree on the layout: a
 * four-byte big-endian plain length, left unencrypted, then the ciphertext in whole 16-byte units.
 * sealTextHex puts the sealed form into hex, while signatureFor hashes its joined inputs through
 * getSha1String. Failures come back as nullopt, or as an empty string from the digest functions.
 */
#include "SRIDCardReader/servers/sealed_block.h"

#include <openssl/evp.h>

#include "SRIDCardReader/codec/data_description.h"
#include "SRIDCardReader/codec/sm4.h"

namespace sr {

// Takes the first 16 bytes as the key and ignores the rest; shorter input gives no key.
std::optional<LoginKey> loginKeyFromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  LoginKey k;
  std::copy(bytes.begin(), bytes.begin() + 16, k.begin());
  return k;
}

std::optional<Bytes> sealBlock(const LoginKey& key, std::span<const std::uint8_t> plain) {
  const std::size_t len = plain.size();
  // The limit is itself a multiple of 16, so rounding up cannot pass it and the int cast below
  // stays in range.
  if (len > 0x7FFFFFF0u) return std::nullopt;
  // Zero padding fills the last unit: 20 bytes become 32, giving a 36-byte block with header 00 00
  // 00 14. A length of exactly 16 gains no padding, and empty input yields just four zero bytes.
  const std::size_t padded = (len + 15) / 16 * 16;
  Bytes out(4 + padded, 0);
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  if (padded == 0) return out;
  std::copy(plain.begin(), plain.end(), out.begin() + 4);
  Sm4Context ctx;
  if (sm4SetKeyEnc(ctx, key.data()) != 0) return std::nullopt;
  if (sm4CryptEcb(ctx, SM4_ENCRYPT, static_cast<int>(padded), out.data() + 4, out.data() + 4) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> sealTextHex(const LoginKey& key, std::string_view text) {
  auto block = sealBlock(
      key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!block) return std::nullopt;
  return upperHex(*block);
}

std::optional<Bytes> openSealedBlock(const LoginKey& key, std::span<const std::uint8_t> block) {
  if (block.size() < 4) return std::nullopt;
  const std::size_t cipherLen = block.size() - 4;
  if (cipherLen % 16 != 0 || cipherLen > 0x7FFFFFF0u) return std::nullopt;
  const std::uint32_t plainLen = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                                 (std::uint32_t{block[2]} << 8) | block[3];
  // Without this check a larger header value would make the resize below append zeros instead of
  // cutting padding.
  if (plainLen > cipherLen) return std::nullopt;
  Bytes plain(block.begin() + 4, block.end());
  if (cipherLen != 0) {
    Sm4Context ctx;
    if (sm4SetKeyDec(ctx, key.data()) != 0) return std::nullopt;
    if (sm4CryptEcb(ctx, SM4_DECRYPT, static_cast<int>(cipherLen), plain.data(), plain.data()) != 0)
      return std::nullopt;
  }
  // Only the header tells padding from plain bytes that happen to be zero.
  plain.resize(plainLen);
  return plain;
}

std::string loginKeyText(const LoginKey& key) { return dataDescription(key); }

std::string upperHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string getSha1String(std::string_view text) {
  // Fetched once instead of looked up again on every digest.
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // Uses EVP_sha1() when the fetch returned null.
  if (EVP_Digest(text.data(), text.size(), md, &mdLen, fetched ? fetched : EVP_sha1(), nullptr) != 1)
    return {};
  return upperHex(std::span(md, mdLen));
}

std::string signatureFor(std::string_view appId, std::string_view sequence,
                         const std::optional<LoginKey>& key) {
  // No key means an empty signature. Otherwise the parts are joined without separators, and the
  // key enters as its loginKeyText form, not as raw bytes, so a change to that text changes every
  // signature.
  if (!key) return {};
  std::string text;
  text.append(appId).append(sequence).append(loginKeyText(*key));
  return getSha1String(text);
}

}  // namespace sr
