// The photo service's reply body to the bitmap: XML reading, the "Data"
// path, hexadecimal decoding, DES and the bitmap cut, on arbitrary bodies.
// Half the inputs are wrapped in the reply envelope so the later steps are
// reached often.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SYDIDCardReader/photo_client.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (platform::setLogLevel(platform::LogLevel::Error), true);
  (void)quiet;
  static const std::vector<std::uint8_t> key{'P', 'z', '7', 'k', 'Q', '2', 'm', 'W'};
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    (void)photo::bitmapFromReply(body, key);
  } else {
    const std::string wrapped =
        "<SOAP-ENV:Envelope><SOAP-ENV:Body><ns:GetBmpResponse><Data>" + body +
        "</Data></ns:GetBmpResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    (void)photo::bitmapFromReply(wrapped, key);
  }
  (void)photo::cutBitmap(std::vector<std::uint8_t>(data, data + size));
  return 0;
}
