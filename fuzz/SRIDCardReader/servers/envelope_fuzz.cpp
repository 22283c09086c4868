// Opens arbitrary bytes as an IdcardMsg envelope: never past the input, and
// whatever opens seals and opens again to the same plain text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "SRIDCardReader/servers/idcard_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sr::IdcardMsg codec(sr::IdcardMsg::Key{0x4f, 0x27, 0xc0, 0xe9, 0x3a, 0x5d, 0x81, 0xb6,
                                                      0xe2, 0xf4, 0x09, 0x7a, 0xc3, 0x5d, 0x18, 0xb9});
  auto plain = codec.unPackMsgInStep(std::span<const std::uint8_t>(data, size), 2);
  if (!plain) return 0;
  if (plain->size() + sr::IdcardMsg::kOverhead > size + 1) std::abort();
  auto env = codec.packMsgInStep(*plain, 2);
  if (!env) std::abort();
  auto back = codec.unPackMsgInStep(*env, 2);
  if (!back || *back != *plain) std::abort();
  return 0;
}
