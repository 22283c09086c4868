/*
 * Pads, encrypts and decrypts session buffers in place with triple DES, and derives a fresh
 * session key from two reader values. sessionDecrypt undoes sessionEncrypt when both are given the
 * same key.
 */
#include "SRIDCardReader/protocol/session_crypto.h"

#include <array>

#include "SRIDCardReader/codec/des3.h"

namespace sr {

int sessionEncrypt(const SessionKey& key, std::uint8_t* buffer, std::size_t length,
                   std::size_t capacity) {
  // Whole blocks still gain a full block of padding: length 16 gives k = 8 and a total of 24, so
  // the last byte is a pad count for sessionDecrypt to read.
  const std::size_t k = 8 - (length % 8);
  if (length + k > capacity || length + k > 0x7FFFFFFF) return -1;
  Des3Context ctx;
  if (des3SetEncKey(ctx, key.data(), 24) != 0) return -1;
  for (std::size_t i = 0; i < k; ++i) buffer[length + i] = static_cast<std::uint8_t>(k);
  const int total = static_cast<int>(length + k);
  if (des3CbcEncrypt(ctx, buffer, total, buffer) != 0) return -1;
  return total;
}

int sessionDecrypt(const SessionKey& key, std::uint8_t* buffer, std::size_t length) {
  if (length == 0 || length % 8 != 0 || length > 0x7FFFFFFF) return -1;
  Des3Context ctx;
  if (des3SetDecKey(ctx, key.data(), 24) != 0) return -1;
  if (des3CbcDecrypt(ctx, buffer, static_cast<int>(length), buffer) != 0) return -1;
  const std::size_t k = buffer[length - 1];
  if (k == 0 || k > length) return -1;
  // k is at least 1 here, so the terminator lands inside the buffer.
  buffer[length - k] = 0;
  return static_cast<int>(length - k);
}

SessionKey deriveSessionKey(const Key16& readerKey, const std::uint8_t a[24],
                            const std::uint8_t b[24]) {
  std::array<std::uint8_t, 24> work{};
  {
    Des3Context dec;
    des3SetDecKey(dec, readerKey.data(), 16);
    des3CbcDecrypt(dec, a, 24, work.data());
  }
  for (int i = 0; i < 24; ++i) work[i] ^= b[i];
  SessionKey out{};
  Des3Context enc;
  des3SetEncKey(enc, readerKey.data(), 16);
  des3CbcEncrypt(enc, work.data(), 24, out.data());
  return out;
}

}  // namespace sr
