// The security-module response: a card reader's security module answering a
// card read. Multi-byte numbers are big-endian.
//
//   offset 0   preamble AA AA AA 96 69
//          5   length N (bytes after this field, check byte included)
//          7   status 00 00 90 for a card read
//         10   text length (256)      12  photo length (1024)
//         14   id2Txt                 270 portrait record
//      6 + N   check byte: XOR of offsets 5 .. 5 + N
//
// N = 1288 for a card read (1295 bytes in all); N = 4 when no card lies on
// the reader (status and check byte only, 11 bytes in all).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "records/text.h"

namespace records {

inline constexpr std::array<std::uint8_t, 5> kSecurityModulePreamble = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
inline constexpr std::size_t kSecurityModuleCardReadLength = 1288;  // N of a card read
inline constexpr std::size_t kSecurityModuleCardReadSize = 1295;
inline constexpr std::size_t kSecurityModuleNoCardLength = 4;
inline constexpr std::size_t kSecurityModuleNoCardSize = 11;
inline constexpr std::size_t kSecurityModuleTextOffset = 14;
inline constexpr std::size_t kSecurityModulePhotoOffset = 270;

// XOR of the first count bytes; 0 for a count of 0 or less.
std::uint8_t xorCheckByte(const std::uint8_t* bytes, int count);
std::uint8_t xorCheckByte(ByteSpan bytes);

enum class SecurityModuleError {
    None,
    TooShort,       // fewer bytes than the preamble and length field, or than N announces
    BadPreamble,
    BadCheckByte,
    NoCard,         // N = 4: no card on the reader
    BadStatus,      // status is not 00 00 90
    BadLength,      // N too small for the status, lengths and fields it announces
    BadTextLength,  // text length not 1 to 256
    BadPhotoLength, // photo length not 1 to 1024
};
std::string_view describe(SecurityModuleError error);

struct SecurityModuleResponse {
    std::uint16_t length = 0;  // N
    std::array<std::uint8_t, 3> status{};
    std::uint16_t textLength = 0;
    std::uint16_t photoLength = 0;
    Bytes text;   // textLength bytes from offset 14 (id2Txt when 256)
    Bytes photo;  // photoLength bytes from offset 270 (the portrait record when 1024)
};

struct SecurityModuleParse {
    SecurityModuleError error = SecurityModuleError::None;
    std::optional<SecurityModuleResponse> response;  // set when error is None
};

// True when the response holds its length field and check byte and the check
// byte matches the XOR of offsets 5 .. 5 + N.
bool securityModuleCheckByteOk(ByteSpan response);

// Full check: preamble, N within the bytes given, check byte, no-card answer,
// status 00 00 90, text length 1 to 256 and photo length 1 to 1024, both
// within N. The text is taken from offset 14 and the photo from offset 270
// (right after the 256 text bytes), never past the response's end.
SecurityModuleParse parseSecurityModuleResponse(ByteSpan response);

// Builds a card-read response around a 256-byte id2Txt and a 1024-byte
// portrait record (shorter inputs are zero-filled), with its check byte.
Bytes buildSecurityModuleResponse(ByteSpan id2Txt, ByteSpan portrait);
// Builds the 11-byte no-card response (status given, check byte computed).
Bytes buildNoCardSecurityModuleResponse(std::array<std::uint8_t, 3> status = {0x00, 0x00, 0x80});

}  // namespace records
