// RSA routines of the SR facade, on OpenSSL EVP: SHA-256 PKCS #1 v1.5
// signing, a DER certificate's RSA public key, and encryptInfo (PKCS #1 v1.5
// encryption with the private key, checked by recovery with the public key).
//
// Settings (platform::settings()), no built-in value:
//   "sr.rsa.privateKey"  (secret) PKCS#8 private key, one line of Base64 (DER); default ""
//   "sr.rsa.publicKey"   X.509 SubjectPublicKeyInfo, one line of Base64 (DER); default ""
// With either unset, encryptInfo gives empty data.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <openssl/evp.h>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// A key reference (private or public).
using RsaKey = std::shared_ptr<EVP_PKEY>;

inline constexpr const char* kRsaPrivateKeySetting = "sr.rsa.privateKey";
inline constexpr const char* kRsaPublicKeySetting = "sr.rsa.publicKey";
// Registers the two settings with their empty defaults (the private one secret).
void registerRsaSettings();

// Base64 (blanks and line breaks ignored) to bytes; none when malformed.
std::optional<Bytes> base64Decode(std::string_view text);

// Keys from one-line Base64 DER: PKCS#8 private key, SubjectPublicKeyInfo
// public key. None when malformed or not RSA.
RsaKey rsaPrivateKeyFromBase64(std::string_view text);
RsaKey rsaPublicKeyFromBase64(std::string_view text);

// SHA-256 of the data signed with PKCS #1 v1.5 padding: a signature of the
// key's size, or empty data when the key is missing or not a private RSA key.
Bytes PKCSSignBytesSHA256withRSA(std::span<const std::uint8_t> data, const RsaKey& privateKey);

// The RSA public key of a DER X.509 certificate given as Base64; none when
// the text, the certificate or its key is bad, or the key is not RSA.
RsaKey keyStringToSecKeyRef(std::string_view base64Certificate);

// The text's UTF-8 bytes encrypted with the private key of the settings
// (PKCS #1 v1.5), recovered with the public key as a check ("result:%@" at
// the card-data level). Empty data when a key is unset or bad, the text is
// too long for the key, or the public key does not recover the text.
Bytes encryptInfo(std::string_view text);
// The same with keys given (tests; encryptInfo reads them from the settings).
Bytes encryptInfoWithKeys(std::string_view text, const RsaKey& privateKey, const RsaKey& publicKey);

}  // namespace sr
