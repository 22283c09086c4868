/*
 * Sends a card's portrait record to the decoding service and turns the answer into a bitmap.
 * serviceSettings yields the address and the key; fetchBitmap does the rest on the calling thread:
 * it encrypts the record, writes it as hexadecimal, wraps it in the SOAP body and posts it, then
 * takes the reply apart in the reverse order and cuts the padding. The same key serves both
 * directions.
 */
#include "SYDIDCardReader/photo_client.h"

#include <openssl/crypto.h>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"
#include "SYDIDCardReader/xml_dictionary.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kUrlDeclared{photo::kUrlSetting, photo::kUrlDefault};
const platform::SettingDeclaration kKeyDeclared{photo::kKeySetting, photo::kKeyDefault, /*secret=*/true};
}  // namespace

namespace photo {

namespace {
// Photo requests run on pool threads that may still be at work when the
// process ends (it has no stop sequence): OpenSSL must not tear its tables
// down at exit under them.
[[maybe_unused]] const int kOpenSslNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace

std::optional<ServiceSettings> serviceSettings() {
  auto& s = platform::settings();
  if (!s.contains(kUrlSetting)) s.registerDefault(kUrlSetting, kUrlDefault);
  // Either way the key ends up marked secret, whether it comes from the default or was already
  // set.
  if (!s.contains(kKeySetting))
    s.registerDefault(kKeySetting, kKeyDefault, /*secret=*/true);
  else
    s.markSecret(kKeySetting);
  const auto url = s.get(kUrlSetting);
  const auto key = s.get(kKeySetting);
  if (!url.is_string()) {
    platform::logWarn(std::string("setting ") + kUrlSetting + " is not a text; no photo request");
    return std::nullopt;
  }
  // A DES key is 8 bytes, so other lengths are refused here, before anything is encrypted. The
  // type is tested first because reading the value as a string needs a text.
  bool keyOk = key.is_string() && key.get<std::string>().size() == 8;
  if (keyOk) {
    for (char c : key.get<std::string>()) keyOk = keyOk && c >= 0x20 && c < 0x7F;
  }
  if (!keyOk) {
    platform::logWarn(std::string("setting ") + kKeySetting +
                      " is not 8 printable ASCII characters; no photo request");
    return std::nullopt;
  }
  const std::string k = key.get<std::string>();
  return ServiceSettings{url.get<std::string>(), Bytes(k.begin(), k.end())};
}

// The payload goes in without XML escaping, so callers must pass text that needs none, such as
// hexadecimal digits.
std::string getBmpRequestBody(std::string_view hexPayload) {
  std::string body;
  body.reserve(220 + hexPayload.size());
  body += "<SOAP-ENV:Envelope xmlns:ns=";
  body += '"';
  body += "urn:SmsWBS";
  body += '"';
  body +=
      "><SOAP-ENV:Body><ns:GetBmp><deviceID>123123123</deviceID><communicaID>FFFF</communicaID>"
      "<rule>1</rule><Data>";
  body += hexPayload;
  body += "</Data></ns:GetBmp></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return body;
}

std::optional<std::string> requestBodyForPortrait(ByteSpan portrait, ByteSpan key) {
  // desEncryptRawData takes the key first, the reverse of this function's own order.
  auto cipher = BSSecurity::desEncryptRawData(key, portrait);
  if (!cipher) return std::nullopt;
  return getBmpRequestBody(NSDataConvertion::hexStr(*cipher));
}

std::string escapeUrl(std::string_view address) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, for the comparisons and for indexing kHex. A
  // blank becomes %20, and the bytes C3 A9 become %C3%A9.
  for (unsigned char c : address) {
    const bool escape = c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                                     std::string_view::npos;
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Bytes cutBitmap(Bytes plain) {
  if (plain.size() >= 6 && plain[0] == 'B' && plain[1] == 'M') {
    const std::size_t fileSize = static_cast<std::size_t>(plain[2]) | (static_cast<std::size_t>(plain[3]) << 8) |
                                 (static_cast<std::size_t>(plain[4]) << 16) |
                                 (static_cast<std::size_t>(plain[5]) << 24);
    // 54 is the size of the usual two BMP headers (14 + 40). With a stated size of 1078 in 1080
    // decrypted bytes the last 2 are dropped; zero bytes inside the stated size stay, which
    // stripping zeros could lose.
    if (fileSize >= 54 && fileSize <= plain.size()) {
      plain.resize(fileSize);
      return plain;
    }
  }
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  // Data made of zeros alone ends up empty.
  return plain;
}

std::optional<Bytes> bitmapFromReply(std::string_view body, ByteSpan key) {
  const auto doc = xmldict::parse(body);
  if (!doc) return std::nullopt;
  const std::string* hex =
      xmldict::textAt(*doc, {"SOAP-ENV:Envelope", "SOAP-ENV:Body", "ns:GetBmpResponse", "Data", "text"});
  if (!hex) return std::nullopt;
  auto cipher = NSStringConvertion::hexData(*hex);
  if (!cipher) return std::nullopt;
  // Decrypted without removing padding, since a bitmap may itself end in zero bytes; cutBitmap
  // decides what goes.
  auto plain = BSSecurity::dealDesDataContextPaddingWithKey(
      std::move(cipher), BSSecurity::kOperationDecrypt, BSSecurity::kOptionECBMode, key);
  if (!plain) return std::nullopt;
  return cutBitmap(std::move(*plain));
}

void fetchBitmap(ByteSpan portrait, const ServiceSettings& settings,
                 const std::function<void(const std::optional<Bytes>&)>& report) {
  auto body = requestBodyForPortrait(portrait, settings.key);
  if (!body) {
    platform::logInfo(kFailedLog);
    // Returns without calling report, as a transfer failure below does, so a caller must not wait
    // for report to learn that the request is over.
    return;
  }
  platform::HttpRequest request;
  request.url = escapeUrl(settings.url);
  request.method = "post";
  request.body = std::move(*body);
  const platform::HttpResponse response = platform::sendSynchronousRequest(request);
  if (!response.ok()) {
    platform::logInfo(std::string(kFailedLog) + " (" + platform::httpErrorName(response.error) + ": " +
                      response.errorText + ")");
    return;
  }
  // The status is not looked at: an error page has no "Data" and gives no
  // bitmap, which is reported as nothing.
  auto bitmap = bitmapFromReply(response.body, settings.key);
  if (!bitmap) platform::logInfo("photo reply without a bitmap");
  // Receives an empty optional when the reply held no bitmap.
  report(bitmap);
}

}  // namespace photo
