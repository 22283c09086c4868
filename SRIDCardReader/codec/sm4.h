// SM4 block cipher (GB/T 32907-2016) in ECB mode over caller buffers.
//
// The block transform is OpenSSL's. A context owns its key schedule, so two
// threads that each hold a context never share round keys.
#pragma once

#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace sr {

constexpr int SM4_ENCRYPT = 1;
constexpr int SM4_DECRYPT = 0;

struct Sm4Context {
  Sm4Context();
  ~Sm4Context();
  Sm4Context(Sm4Context&&) noexcept;
  Sm4Context& operator=(Sm4Context&&) noexcept;
  Sm4Context(const Sm4Context&) = delete;
  Sm4Context& operator=(const Sm4Context&) = delete;

  // 1 once a key setter ran on this context; nothing reads it beyond that.
  std::int32_t mode = 0;

  struct EvpFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, EvpFree> evp;  // the schedule of the last setter call
  bool keyed = false;
};

// Load the encryption (or decryption) schedule of a 16-byte key.
// Returns 0, or -1 when the cipher could not be set up (the context is then unkeyed).
int sm4SetKeyEnc(Sm4Context& ctx, const std::uint8_t key[16]);
int sm4SetKeyDec(Sm4Context& ctx, const std::uint8_t key[16]);

// Runs `length` bytes through the context's schedule, 16 bytes at a time; the
// direction lies in the schedule, `direction` only documents the call.
// Input and output may be the same buffer. A length that is not a whole number
// of blocks (or negative), or an unkeyed context, fails with -1 and writes
// nothing: no byte beyond `length` is ever read or written.
int sm4CryptEcb(Sm4Context& ctx, int direction, int length, const std::uint8_t* input,
                std::uint8_t* output);

}  // namespace sr
