/*
 * Loads RSA keys from Base64 DER text and uses them to sign data or to encrypt a short text with
 * the private key. The key loaders follow one path: base64Decode, an OpenSSL DER parser, then an
 * RSA check before the key is handed to an RsaKey. encryptInfo reads both keys from the settings
 * and passes them to encryptInfoWithKeys, which returns the cipher bytes only if the public key
 * recovers the text. A key that cannot be loaded comes back null, and a failed operation gives
 * empty data.
 */
#include "SRIDCardReader/codec/sr_rsa.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kPrivateKeyDeclared{sr::kRsaPrivateKeySetting, "", /*secret=*/true};
const platform::SettingDeclaration kPublicKeyDeclared{sr::kRsaPublicKeySetting, ""};
}  // namespace

namespace sr {

namespace {

// Takes over the caller's reference. The deleter is passed here because the shared_ptr type does
// not carry one.
RsaKey own(EVP_PKEY* key) { return RsaKey(key, EvpPkeyFree{}); }

// Answers false for null, so a parser's result can be tested directly. RSA-PSS keys have an id of
// their own and are refused as well.
bool isRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

}  // namespace

void registerRsaSettings() {
  auto& s = platform::settings();
  s.registerDefault(kRsaPrivateKeySetting, "", /*secret=*/true);
  s.registerDefault(kRsaPublicKeySetting, "");
}

std::optional<Bytes> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  // Three bytes for each four characters, plus three spare: 8 characters reserve 9 + 3 = 12 bytes,
  // and the resize below trims to the decoded length.
  Bytes out(clean.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  EVP_DecodeInit(ctx);
  int len = 0;
  int fin = 0;
  // EVP_DecodeUpdate returns 0 when it has met the end of the data and 1 when more may follow, so
  // only a negative result is an error.
  const bool ok = EVP_DecodeUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(clean.data()),
                                   static_cast<int>(clean.size())) >= 0 &&
                  EVP_DecodeFinal(ctx, out.data() + len, &fin) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

RsaKey rsaPrivateKeyFromBase64(std::string_view text) {
  auto der = base64Decode(text);
  if (!der || der->empty()) return nullptr;
  // The d2i parser advances the pointer it is given, so it works on this separate one.
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size()));
  if (!isRsa(key)) {
    // Reached for a failed parse as well as for a key of another type; EVP_PKEY_free accepts null.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return own(key);
}

RsaKey rsaPublicKeyFromBase64(std::string_view text) {
  auto der = base64Decode(text);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (!isRsa(key)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return own(key);
}

Bytes PKCSSignBytesSHA256withRSA(std::span<const std::uint8_t> data, const RsaKey& privateKey) {
  if (!isRsa(privateKey.get())) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return {};
  Bytes sig(static_cast<std::size_t>(EVP_PKEY_get_size(privateKey.get())));
  std::size_t sigLen = sig.size();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // The order matters: EVP_DigestSignInit creates pctx, the padding is then set on it, and
  // EVP_DigestSign reads the capacity from sigLen and writes back the length used.
  const bool ok = EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, privateKey.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestSign(md, sig.data(), &sigLen, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return {};
  sig.resize(sigLen);
  return sig;
}

RsaKey keyStringToSecKeyRef(std::string_view base64Certificate) {
  auto der = base64Decode(base64Certificate);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (cert == nullptr) return nullptr;
  EVP_PKEY* key = X509_get_pubkey(cert);  // a new reference
  // The key holds its own reference, so it outlives the certificate.
  X509_free(cert);
  if (!isRsa(key)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return own(key);
}

Bytes encryptInfoWithKeys(std::string_view text, const RsaKey& privateKey, const RsaKey& publicKey) {
  if (!isRsa(privateKey.get()) || !isRsa(publicKey.get())) return {};
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(privateKey.get()));
  // PKCS #1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (size 256) accepts up to 245
  // bytes of text. Adding 11 on the left avoids the wrap-around that size - 11 could give.
  if (text.size() + 11 > size) {
    platform::logWarn("encryptInfo: the text is too long for the key");
    return {};
  }
  // Private-key encryption with PKCS #1 v1.5 padding is the raw sign
  // operation without a digest.
  PkeyCtx sctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
  Bytes cipher(size);
  std::size_t cipherLen = cipher.size();
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(sctx.get(), cipher.data(), &cipherLen, reinterpret_cast<const unsigned char*>(text.data()),
                    text.size()) != 1)
    return {};
  cipher.resize(cipherLen);

  PkeyCtx vctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
  Bytes plain(static_cast<std::size_t>(EVP_PKEY_get_size(publicKey.get())));
  std::size_t plainLen = plain.size();
  // Recovery undoes the signature with the public key and strips the padding. A mismatched key
  // normally fails here on malformed padding; the comparison below covers a recovery that succeeds
  // with different text.
  if (!vctx || EVP_PKEY_verify_recover_init(vctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(vctx.get(), plain.data(), &plainLen, cipher.data(), cipher.size()) != 1) {
    platform::logWarn("encryptInfo: the public key does not match the private key");
    return {};
  }
  const std::string recovered(reinterpret_cast<const char*>(plain.data()), plainLen);
  platform::logCardData("result:" + recovered);
  if (recovered != text) {
    platform::logWarn("encryptInfo: the public key does not recover the text");
    return {};
  }
  return cipher;
}

Bytes encryptInfo(std::string_view text) {
  registerRsaSettings();
  auto& s = platform::settings();
  // Only warns; whether the call goes on is decided by the empty test below.
  for (const char* key : {kRsaPrivateKeySetting, kRsaPublicKeySetting})
    if (!s.get(key).is_string()) platform::logWarn(std::string(key) + " is not a text; taken as unset");
  const std::string priv = s.getString(kRsaPrivateKeySetting);
  const std::string pub = s.getString(kRsaPublicKeySetting);
  if (priv.empty() || pub.empty()) {
    platform::logWarn("encryptInfo: sr.rsa.privateKey or sr.rsa.publicKey is not set");
    return {};
  }
  RsaKey privateKey = rsaPrivateKeyFromBase64(priv);
  RsaKey publicKey = rsaPublicKeyFromBase64(pub);
  if (!privateKey || !publicKey) {
    platform::logWarn("encryptInfo: sr.rsa.privateKey or sr.rsa.publicKey is not a Base64 RSA key");
    return {};
  }
  return encryptInfoWithKeys(text, privateKey, publicKey);
}

}  // namespace sr
