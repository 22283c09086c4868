// The photo decoding service client: the card's portrait record goes to the
// service DES-encrypted as hexadecimal text inside a SOAP request; the reply's
// "Data" text is the encrypted bitmap. One synchronous request per read, run
// on a global background queue; it reports once (the bitmap) or not at all
// (the log line "图片解析失败").
//
// Settings (platform::settings()):
//   "dc.photo.url"     "http://127.0.0.1:34004"  the service address (plain HTTP,
//                                                port 34004, no path)
//   "dc.photo.desKey"  "Pz7kQ2mW" (secret)       8 printable ASCII characters,
//                                                shared with the service
// The request's time-out and body bound are the HTTP client's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace photo {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr const char* kUrlSetting = "dc.photo.url";
inline constexpr const char* kUrlDefault = "http://127.0.0.1:34004";
inline constexpr const char* kKeySetting = "dc.photo.desKey";
inline constexpr const char* kKeyDefault = "Pz7kQ2mW";
inline constexpr const char* kFailedLog = "图片解析失败";

struct ServiceSettings {
  std::string url;
  Bytes key;  // 8 bytes
};

// Registers the settings and reads them. Nothing (with a warning) when the
// key is not 8 printable ASCII characters or the address is not a text.
std::optional<ServiceSettings> serviceSettings();

// The request body around the payload (upper-case hexadecimal text).
std::string getBmpRequestBody(std::string_view hexPayload);
// The request body for a portrait record: DES-ECB with zero padding under the
// key, written as upper-case hexadecimal text. Nothing when the cipher fails.
std::optional<std::string> requestBodyForPortrait(ByteSpan portrait, ByteSpan key);

// The address with percent escapes added where a URL may not carry the byte
// as it is (blanks, controls, non-ASCII, "\"<>\\^`{|}"); everything else,
// "%" included, is kept.
std::string escapeUrl(std::string_view address);

// Decrypted reply data to the bitmap: a plain text that starts "BM" and whose
// file size (bytes 2-5, little-endian) is at least 54 and at most its length
// is cut to that size; any other plain text loses its trailing zero bytes.
Bytes cutBitmap(Bytes plain);

// The reply body to the bitmap: the "Data" text under "SOAP-ENV:Envelope",
// "SOAP-ENV:Body", "ns:GetBmpResponse", decoded from hexadecimal and
// decrypted without stripping, then cut. Nothing when any step fails.
std::optional<Bytes> bitmapFromReply(std::string_view body, ByteSpan key);

// One whole request on the calling thread; `report` receives the bitmap.
// Transfer failures log "图片解析失败" and report nothing.
void fetchBitmap(ByteSpan portrait, const ServiceSettings& settings,
                 const std::function<void(const std::optional<Bytes>&)>& report);

}  // namespace photo
