// Small cryptographic helpers on OpenSSL shared by the drivers: single DES in
// ECB mode, MD5 and random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

typedef struct evp_cipher_st EVP_CIPHER;

namespace platform::crypto {

// The OpenSSL cipher and key material for a DES-family key in ECB or CBC
// mode: 24 bytes three-key EDE, 16 bytes two-key EDE, 8 bytes single DES as
// two-key EDE with equal halves (no legacy provider needed). Nothing for any
// other length. Shared by the SR ciphers and the DC helpers.
struct DesCipher {
  const EVP_CIPHER* cipher = nullptr;
  std::array<std::uint8_t, 24> material{};
};
std::optional<DesCipher> desCipher(std::span<const std::uint8_t> key, bool ecb);

// Single DES with mode and padding chosen: ECB or CBC (all-zero initial
// value), with or without PKCS#7 padding; the same key rule as desEcb.
// Without padding the data must be whole blocks. Runs OpenSSL's own single
// DES (legacy provider, loaded once into a private library context), or
// desCryptEde when that provider is missing: the same bytes either way.
std::optional<std::vector<std::uint8_t>> desCrypt(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data, bool encrypt,
                                                  bool ecb, bool pkcs7Padding);

// The same through two-key EDE with equal halves, on the default
// provider: the plain form desCrypt falls back to when the legacy provider
// (where OpenSSL keeps single DES) cannot be loaded, and the reference the
// fast path is tested against. Three times the work of desCrypt.
std::optional<std::vector<std::uint8_t>> desCryptEde(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data, bool encrypt,
                                                     bool ecb, bool pkcs7Padding);

// Whether desCrypt runs single DES (the legacy provider loaded).
bool singleDesAvailable();

// Single DES in ECB mode without padding over whole 8-byte blocks, with the
// first 8 bytes of key. Nothing for a key shorter than 8 bytes, data that is
// not a whole number of blocks, or a failure of the cipher. Runs as desCrypt.
std::optional<std::vector<std::uint8_t>> desEcb(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data, bool encrypt);

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);

// Fills out from the system's secure random source; false when it fails.
bool randomBytes(std::span<std::uint8_t> out);

}  // namespace platform::crypto
