// BSSecurity: stateless helpers of the DC stack: single DES in ECB mode with
// zero padding, random keys, RSA public-key encryption and the small DER and
// Base64 readers around it. "Nothing" is an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class BSSecurity {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Option bits of dealDesDataContextPaddingWithKey (CommonCrypto's values).
  static constexpr std::uint32_t kOptionPKCS7Padding = 0x0001;
  static constexpr std::uint32_t kOptionECBMode = 0x0002;
  static constexpr std::uint32_t kOperationEncrypt = 0;
  static constexpr std::uint32_t kOperationDecrypt = 1;

  // Single DES with the first 8 key bytes; ECB or CBC with a zero initial
  // value by the option bits. Nothing for absent data, a key shorter than 8
  // bytes, an unknown operation or any cipher error (unpadded data that is
  // not whole blocks included).
  static std::optional<Bytes> dealDesDataContextPaddingWithKey(const std::optional<Bytes>& data,
                                                               std::uint32_t operation,
                                                               std::uint32_t options,
                                                               std::span<const std::uint8_t> key);
  // Zero-pads to whole blocks (nothing added when already whole, an empty
  // input included), then DES-ECB.
  static std::optional<Bytes> desEncryptRawData(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data);
  // DES-ECB decryption, then every trailing zero byte is removed (so binary
  // plain text that ends in zeros comes back short: callers that know the
  // length use dealDesDataContextPaddingWithKey). Nothing unless whole blocks.
  static std::optional<Bytes> desDecryptRipeData(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> data);
  static std::optional<Bytes> genDesKey();
  static std::optional<Bytes> genDes3Key();
  static std::optional<Bytes> des3EncryptRawData(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> data);
  static std::optional<Bytes> des3DecryptRipeData(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data);
  // RSA with PKCS#1 v1.5 padding under a public key given as PKCS#1 DER
  // (RSAPublicKey), in chunks of the key's block size - 11. The key is read
  // on every call (nothing is stored). Nothing when the key does not parse
  // or any chunk fails: never a partial cipher.
  static std::optional<Bytes> rsaEncryptRawData(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data);
  static std::optional<Bytes> rsaDecryptRipeData(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> data);
  // Standard Base64; characters outside the alphabet ('=' included) are skipped.
  static Bytes base64_decode(const std::string& text);
  // The RSAPublicKey inside an X.509 SubjectPublicKeyInfo; nothing on any
  // mismatch or a length that runs past the input.
  static std::optional<Bytes> stripPublicKeyHeader(std::span<const std::uint8_t> der);
};
