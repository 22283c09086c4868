#include "SRIDCardReader/codec/sm4.h"

#include <openssl/evp.h>

namespace sr {

void Sm4Context::EvpFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

Sm4Context::Sm4Context() = default;
Sm4Context::~Sm4Context() = default;
Sm4Context::Sm4Context(Sm4Context&&) noexcept = default;
Sm4Context& Sm4Context::operator=(Sm4Context&&) noexcept = default;

namespace {

// SM4-ECB fetched once: the implicit fetch behind EVP_sm4_ecb() looks the
// cipher up again on every key setup. Each context is still its own.
const EVP_CIPHER* sm4Ecb() {
  static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  return fetched ? fetched : EVP_sm4_ecb();
}

int setKey(Sm4Context& ctx, const std::uint8_t key[16], int enc) {
  ctx.mode = 1;
  ctx.keyed = false;
  if (!ctx.evp) ctx.evp.reset(EVP_CIPHER_CTX_new());
  if (!ctx.evp) return -1;
  if (EVP_CipherInit_ex2(ctx.evp.get(), sm4Ecb(), key, nullptr, enc, nullptr) != 1) return -1;
  EVP_CIPHER_CTX_set_padding(ctx.evp.get(), 0);
  ctx.keyed = true;
  return 0;
}

}  // namespace

int sm4SetKeyEnc(Sm4Context& ctx, const std::uint8_t key[16]) { return setKey(ctx, key, 1); }

int sm4SetKeyDec(Sm4Context& ctx, const std::uint8_t key[16]) { return setKey(ctx, key, 0); }

int sm4CryptEcb(Sm4Context& ctx, int /*direction*/, int length, const std::uint8_t* input,
                std::uint8_t* output) {
  if (!ctx.keyed || length < 0 || length % 16 != 0) return -1;
  if (length == 0) return 0;
  int outl = 0;
  // ECB without padding keeps no partial block, so each call stands alone.
  if (EVP_CipherUpdate(ctx.evp.get(), output, &outl, input, length) != 1 || outl != length)
    return -1;
  return 0;
}

}  // namespace sr
