/*
 * Runs CBC by hand over an OpenSSL single-block transform: a setter loads key and direction into
 * the caller's context, and the CBC functions feed it 8 bytes at a time, doing the chaining XOR
 * themselves. The direction of the last setter must match the CBC function called, as that
 * function checks only that a key is loaded. The chain starts at zero in each call, so nothing
 * carries over between calls.
 */
#include "SRIDCardReader/codec/des3.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/crypto.h"

namespace sr {

void Des3Context::EvpFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

Des3Context::Des3Context() = default;
Des3Context::~Des3Context() = default;
Des3Context::Des3Context(Des3Context&&) noexcept = default;
Des3Context& Des3Context::operator=(Des3Context&&) noexcept = default;

namespace {

int setKey(Des3Context& ctx, const std::uint8_t* key, int keyLength, int enc) {
  // Cleared first, so that each early return below leaves the context unkeyed.
  ctx.keyed = false;
  if (key == nullptr) return -1;
  if (keyLength < 0) return -1;
  const auto c = platform::crypto::desCipher(std::span(key, static_cast<std::size_t>(keyLength)), true);
  if (!c) return -1;
  if (!ctx.evp) ctx.evp.reset(EVP_CIPHER_CTX_new());
  if (!ctx.evp) return -1;
  if (EVP_CipherInit_ex2(ctx.evp.get(), c->cipher, c->material.data(), nullptr, enc, nullptr) != 1) return -1;
  // With padding on, a decrypting context holds back the last full block, and block() would then
  // see outl == 0 and fail.
  EVP_CIPHER_CTX_set_padding(ctx.evp.get(), 0);
  ctx.keyed = true;
  return 0;
}

bool block(Des3Context& ctx, const std::uint8_t in[8], std::uint8_t out[8]) {
  int outl = 0;
  return EVP_CipherUpdate(ctx.evp.get(), out, &outl, in, 8) == 1 && outl == 8;
}

}  // namespace

int des3SetEncKey(Des3Context& ctx, const std::uint8_t* key, int keyLength) {
  return setKey(ctx, key, keyLength, 1);
}

int des3SetDecKey(Des3Context& ctx, const std::uint8_t* key, int keyLength) {
  return setKey(ctx, key, keyLength, 0);
}

int des3CbcEncrypt(Des3Context& ctx, const std::uint8_t* input, int length, std::uint8_t* output) {
  if (!ctx.keyed || length < 0) return -1;
  std::uint8_t chain[8] = {};
  // A length of 20 handles offsets 0 and 8 and stops at 16, since 16 + 8 > 20.
  for (int off = 0; off + 8 <= length; off += 8) {
    std::uint8_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = input[off + i] ^ chain[i];
    if (!block(ctx, x, output + off)) return -1;
    std::memcpy(chain, output + off, 8);
  }
  return 0;
}

int des3CbcDecrypt(Des3Context& ctx, const std::uint8_t* input, int length, std::uint8_t* output) {
  if (!ctx.keyed || length < 0) return -1;
  std::uint8_t chain[8] = {};
  for (int off = 0; off + 8 <= length; off += 8) {
    std::uint8_t saved[8];
    std::memcpy(saved, input + off, 8);
    std::uint8_t y[8];
    if (!block(ctx, saved, y)) return -1;
    for (int i = 0; i < 8; ++i) output[off + i] = y[i] ^ chain[i];
    std::memcpy(chain, saved, 8);
  }
  return 0;
}

}  // namespace sr
