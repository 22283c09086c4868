// The triple-DES session layer between the app and a telecom-type reader:
// padding, CBC with an all-zero initial value, and the session key derivation.
// Pure functions over caller buffers; each call uses a cipher context of its
// own, so nothing is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SRIDCardReader/protocol/telecom_keys.h"

namespace sr {

// Appends k = 8 - (length mod 8) bytes of value k (1 to 8) and encrypts the
// buffer in place under the 24-byte key (encrypt-decrypt-encrypt, CBC, zero
// IV). Returns length + k, or -1 when the padded length exceeds capacity or
// the cipher fails (the buffer is then unchanged).
int sessionEncrypt(const SessionKey& key, std::uint8_t* buffer, std::size_t length,
                   std::size_t capacity);

// Decrypts in place, drops the padding and writes a 0 at the new end. Returns
// the length before padding, or -1 (buffer left decrypted or as given) when
// the length is 0 or not whole 8-byte blocks, or the pad byte is 0 or above
// the length.
int sessionDecrypt(const SessionKey& key, std::uint8_t* buffer, std::size_t length);

// The new session key from the reader key, the reader's 24-byte value A
// (information 6) and the first 24 bytes B of its serial-number field:
// 2-key triple DES (reader key) CBC encrypt of (CBC decrypt of A) XOR B.
SessionKey deriveSessionKey(const Key16& readerKey, const std::uint8_t a[24],
                            const std::uint8_t b[24]);

}  // namespace sr
