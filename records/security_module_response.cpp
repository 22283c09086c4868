/*
 * Checks, takes apart and builds the security module's framed responses. A frame is a preamble, a
 * big-endian length N at bytes 5 and 6, then N bytes whose last is an XOR check byte at 6 + N. The
 * parser establishes that the frame is complete and its check byte matches before it interprets
 * the contents, and the builders compute the check byte last because it covers the length and
 * everything after it.
 */
#include "records/security_module_response.h"

#include <algorithm>

namespace records {
namespace {

std::uint16_t be16(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

void putBe16(Bytes& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

// A count of 0 or less gives 0 and reads nothing.
std::uint8_t xorCheckByte(const std::uint8_t* bytes, int count) {
    std::uint8_t x = 0;
    for (int i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

std::uint8_t xorCheckByte(ByteSpan bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

std::string_view describe(SecurityModuleError e) {
    switch (e) {
        case SecurityModuleError::None: return "ok";
        case SecurityModuleError::TooShort: return "response shorter than its length field announces";
        case SecurityModuleError::BadPreamble: return "bad preamble";
        case SecurityModuleError::BadCheckByte: return "check byte mismatch";
        case SecurityModuleError::NoCard: return "no card on the reader";
        case SecurityModuleError::BadStatus: return "status is not a card read";
        case SecurityModuleError::BadLength: return "length too small for its fields";
        case SecurityModuleError::BadTextLength: return "text length not 1 to 256";
        case SecurityModuleError::BadPhotoLength: return "photo length not 1 to 1024";
    }
    return "unknown";
}

bool securityModuleCheckByteOk(ByteSpan r) {
    if (r.size() < 7) return false;
    const std::size_t n = be16(r, 5);
    // With N = 0 the check byte would fall on byte 6, the low byte of the length itself.
    if (n < 1 || r.size() < 7 + n) return false;
    return xorCheckByte(r.subspan(5, n + 1)) == r[6 + n];
}

SecurityModuleParse parseSecurityModuleResponse(ByteSpan r) {
    // Every failure leaves the response empty, so callers must look at the error before using it.
    auto fail = [](SecurityModuleError e) { return SecurityModuleParse{e, std::nullopt}; };
    if (r.size() < 7) return fail(SecurityModuleError::TooShort);
    if (!std::equal(kSecurityModulePreamble.begin(), kSecurityModulePreamble.end(), r.begin()))
        return fail(SecurityModuleError::BadPreamble);
    const std::size_t n = be16(r, 5);
    if (r.size() < 7 + n) return fail(SecurityModuleError::TooShort);
    if (n < 1) return fail(SecurityModuleError::BadLength);
    // N + 1 bytes are covered: both length bytes and all of the N bytes but the last. For N = 4
    // that is bytes 5 to 9, compared with byte 10.
    if (xorCheckByte(r.subspan(5, n + 1)) != r[6 + n]) return fail(SecurityModuleError::BadCheckByte);
    // Tested before the minimum length below, since a frame holding only a status would otherwise
    // be reported as BadLength. The status bytes themselves are not looked at in this case.
    if (n == kSecurityModuleNoCardLength) return fail(SecurityModuleError::NoCard);
    // Status (3) and both lengths (4) must lie before the check byte.
    if (n < 3 + 4 + 1) return fail(SecurityModuleError::BadLength);
    SecurityModuleResponse out;
    out.length = static_cast<std::uint16_t>(n);
    std::copy_n(r.begin() + 7, 3, out.status.begin());
    // All three status bytes must match, whereas ResponseCheck::SerialGatt looks at the last one
    // only.
    if (out.status != std::array<std::uint8_t, 3>{0x00, 0x00, 0x90}) return fail(SecurityModuleError::BadStatus);
    out.textLength = be16(r, 10);
    out.photoLength = be16(r, 12);
    if (out.textLength < 1 || out.textLength > 256) return fail(SecurityModuleError::BadTextLength);
    if (out.photoLength < 1 || out.photoLength > 1024) return fail(SecurityModuleError::BadPhotoLength);
    // The check byte stands at 6 + N: every field must end at or before it.
    const std::size_t checkAt = 6 + n;
    if (kSecurityModuleTextOffset + out.textLength > checkAt) return fail(SecurityModuleError::BadLength);
    // The photo offset is a constant, so a text shorter than 256 bytes does not move the photo
    // forward.
    if (kSecurityModulePhotoOffset + out.photoLength > checkAt) return fail(SecurityModuleError::BadLength);
    out.text.assign(r.begin() + kSecurityModuleTextOffset,
                    r.begin() + static_cast<std::ptrdiff_t>(kSecurityModuleTextOffset + out.textLength));
    out.photo.assign(r.begin() + kSecurityModulePhotoOffset,
                     r.begin() + static_cast<std::ptrdiff_t>(kSecurityModulePhotoOffset + out.photoLength));
    return {SecurityModuleError::None, std::move(out)};
}

// Input that is too short is followed by zeros and input that is too long is cut, yet the length
// fields always say 256 and 1024.
Bytes buildSecurityModuleResponse(ByteSpan id2Txt, ByteSpan portrait) {
    Bytes r(kSecurityModuleCardReadSize, 0);
    std::copy(kSecurityModulePreamble.begin(), kSecurityModulePreamble.end(), r.begin());
    putBe16(r, 5, kSecurityModuleCardReadLength);
    r[7] = 0x00;
    r[8] = 0x00;
    r[9] = 0x90;
    putBe16(r, 10, 256);
    putBe16(r, 12, 1024);
    std::copy_n(id2Txt.begin(), std::min<std::size_t>(id2Txt.size(), 256), r.begin() + kSecurityModuleTextOffset);
    std::copy_n(portrait.begin(), std::min<std::size_t>(portrait.size(), 1024), r.begin() + kSecurityModulePhotoOffset);
    r[6 + kSecurityModuleCardReadLength] = xorCheckByte(ByteSpan(r).subspan(5, kSecurityModuleCardReadLength + 1));
    return r;
}

Bytes buildNoCardSecurityModuleResponse(std::array<std::uint8_t, 3> status) {
    Bytes r(kSecurityModuleNoCardSize, 0);
    std::copy(kSecurityModulePreamble.begin(), kSecurityModulePreamble.end(), r.begin());
    putBe16(r, 5, kSecurityModuleNoCardLength);
    std::copy(status.begin(), status.end(), r.begin() + 7);
    // Covers the two length bytes and the three status bytes, 5 to 9, so the status must already
    // be in place.
    r[10] = xorCheckByte(ByteSpan(r).subspan(5, 5));
    return r;
}

}  // namespace records
