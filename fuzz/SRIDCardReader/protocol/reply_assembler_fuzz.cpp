// The receive side fed the input in pieces of 1 to 20 bytes (each piece's
// length taken from the input): no growth past its bound, a complete reply
// always matches its own length field, a discard always empties the buffer.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "SRIDCardReader/protocol/reply_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sr::ReplyAssembler a;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t n = 1 + data[i] % 20;
    const std::size_t start = i + 1;
    const std::size_t take = start < size ? std::min(n, size - start) : 0;
    if (take == 0) break;
    const auto outcome = a.append(std::span<const std::uint8_t>(data + start, take));
    const sr::Bytes& b = a.bytes();
    if (b.size() > sr::ReplyAssembler::kMaxBytes) std::abort();
    if (outcome == sr::ReplyAssembler::Outcome::Discarded && !b.empty()) std::abort();
    if (outcome == sr::ReplyAssembler::Outcome::Complete) {
      const std::size_t want = b[0] > 10 ? static_cast<std::size_t>(b[2] | b[3] << 8) + 5
                                         : static_cast<std::size_t>(b[2] << 8 | b[3]);
      if (want != b.size()) std::abort();
      a.clear();
    }
    i = start + take;
  }
  return 0;
}
