// The login key and the SM4 sealed block it seals: the login password on its
// way to the servers, the card record and the JSON card data on their way back.
//
//   L (32-bit big-endian plain length) | SM4-ECB of the plain text zero-filled
//   to L rounded up to 16 bytes (nothing when L is 0)
//
// Pure functions; each call keys an SM4 context of its own, so threads never
// share round keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

using LoginKey = std::array<std::uint8_t, 16>;

// The key the driver takes from the bytes it is given: none for no bytes or
// fewer than 16, else the first 16.
std::optional<LoginKey> loginKeyFromBytes(std::span<const std::uint8_t> bytes);

// The sealed block of `plain`; none only when the cipher cannot be set up.
std::optional<Bytes> sealBlock(const LoginKey& key, std::span<const std::uint8_t> plain);

// The sealed block of `text` as upper-case hexadecimal (the ACCESS_PASSWORD form).
std::optional<std::string> sealTextHex(const LoginKey& key, std::string_view text);

// Opens a sealed block. None when it cannot be opened: under 4 bytes, a cipher
// part that is not whole 16-byte blocks, or a plain length beyond the cipher
// part. Never reads past `block`.
std::optional<Bytes> openSealedBlock(const LoginKey& key, std::span<const std::uint8_t> block);

// The key's text form in the signature: "<" + 32 lower-case hex digits in four
// groups of eight + ">".
std::string loginKeyText(const LoginKey& key);

// SHA-1 of the text's bytes as 40 upper-case hexadecimal digits.
std::string getSha1String(std::string_view text);

// SIGNATURE: SHA-1 of APP_ID + SEQUENCE + the key's text form; the empty text
// without a key.
std::string signatureFor(std::string_view appId, std::string_view sequence,
                         const std::optional<LoginKey>& key);

// Upper-case hexadecimal, two digits a byte.
std::string upperHex(std::span<const std::uint8_t> bytes);

}  // namespace sr
