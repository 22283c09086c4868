// decodeFromServer with the whole-reply rule: never reads past the reply,
// accepts only what the rule calls whole, and a reply it accepts is the
// whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SYDIDCardReader/dc_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DCProtocol proto{std::string("00112233445566778899aabbccddeeff00112233")};
  const std::span<const std::uint8_t> reply(data, size);
  const std::size_t whole = dc::serverReplyWholeLength(reply);
  if (whole != 0 && (whole < 24 || whole > 24 + 0x7FFF)) std::abort();
  auto r = proto.decodeFromServer(reply);
  if (r) {
    if (whole == 0 || whole > size) std::abort();  // accepted before the rule saw it whole
    // The bytes the rule calls whole decode the same way.
    auto again = proto.decodeFromServer(reply.first(whole));
    if (!again || *again != *r) std::abort();
  }
  return 0;
}
