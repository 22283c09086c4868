// The parsers of the security helpers and conversions: hexadecimal text,
// Base64, the public-key header, the network-data text, the template
// formatter, splitting, and DES decryption of any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto h = NSStringConvertion::hexData(text); h && NSDataConvertion::hexStr(*h).size() != size) std::abort();
  BSSecurity::base64_decode(text);
  if (auto k = BSSecurity::stripPublicKeyHeader(bytes); k && k->size() >= size) std::abort();
  NSStringConvertion::networkDataToNSData(text);
  const std::size_t cut = size / 2;
  NSStringConvertion::formatWithFormatString(text.substr(0, cut), text.substr(cut));
  NSStringConvertion::splitStrByKey(text.substr(0, cut), text.substr(cut, 2));
  NSStringConvertion::insertStringSpace(text, "-", size % 5);
  NSStringConvertion::trimSpecifity(text.substr(0, cut), text.substr(cut));
  BSSecurity::desDecryptRipeData(bytes.first(std::min<std::size_t>(size, 8)), bytes);
  BSSecurity::rsaEncryptRawData(bytes, bytes.first(std::min<std::size_t>(size, 16)));
  return 0;
}
