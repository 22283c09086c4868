// Triple DES (FIPS 46-3 encrypt-decrypt-encrypt) in CBC mode with an all-zero
// initial value, for the telecom reader session layer.
//
// The key schedules live in a context the caller owns instead of in the
// process, so one thread's setter can never change another thread's cipher.
// Key length 24 gives three keys, 16 gives two (third = first) and 8 gives
// single DES (all three the same key).
#pragma once

#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace sr {

struct Des3Context {
  Des3Context();
  ~Des3Context();
  Des3Context(Des3Context&&) noexcept;
  Des3Context& operator=(Des3Context&&) noexcept;
  Des3Context(const Des3Context&) = delete;
  Des3Context& operator=(const Des3Context&) = delete;

  struct EvpFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, EvpFree> evp;  // ECB block transform of the last setter
  bool keyed = false;
};

// Fill the schedules for encryption / decryption. Returns 0, or -1 for a key
// length other than 8, 16 or 24 (or a null key): the context is then left
// without a key, so the next CBC call fails instead of quietly using the
// previous key.
int des3SetEncKey(Des3Context& ctx, const std::uint8_t* key, int keyLength);
int des3SetDecKey(Des3Context& ctx, const std::uint8_t* key, int keyLength);

// CBC over length / 8 whole blocks (rounded down); bytes after the last whole
// block are neither read nor written. Each block goes through the schedules
// the last setter loaded. Decryption saves each input block before writing its
// output, so input and output may be the same buffer (so may they for
// encryption). Returns 0, or -1 (nothing written) without a key or for a
// negative length.
int des3CbcEncrypt(Des3Context& ctx, const std::uint8_t* input, int length, std::uint8_t* output);
int des3CbcDecrypt(Des3Context& ctx, const std::uint8_t* input, int length, std::uint8_t* output);

}  // namespace sr
