// encodeToServer over any relay frame at any step, and encryDes over any
// envelope reply: no read past the input, lengths consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SYDIDCardReader/dc_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DCProtocol proto{std::string("00112233445566778899aabbccddeeff00112233")};
  if (size < 1) return 0;
  dc::stepCounter = data[0] % 10;
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  const auto req = proto.encodeToServer(frame);
  if (!req.empty()) {
    if (req.front() != 0x7E || req.back() != 0x7F) std::abort();
    if (static_cast<std::size_t>(req[1] | req[2] << 8) + 2 != req.size()) std::abort();
  }
  const auto plain = proto.encryDes(frame);
  if (plain && plain->size() + 29 > frame.size()) std::abort();
  return 0;
}
