// The facade's card text extraction on arbitrary text (any length, any
// UTF-8 or not): every key present, no read past the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "SRIDCardReader/servers/sr_card_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = sr::srCardTextDictionary(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d.size() != 10 || !d.count("Dn")) std::abort();
  return 0;
}
