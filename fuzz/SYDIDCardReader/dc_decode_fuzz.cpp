// Feeds the DC reader frame decoder in chunks of 1 to 20 bytes (the sizes
// drawn from the input's first byte) and checks that every report is a
// well-formed frame's content and that the receive buffer stays bounded.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_protocol.h"

namespace {

class Checker : public DCProtocolDelegate {
 public:
  void dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data, std::uint8_t module,
                                       std::uint8_t, const DCError* error) override {
    if (error != nullptr || module == dc::kModuleRelay) std::abort();
    if (data.size() + dc::kFrameOverhead > DCProtocol::kMaxAcceptedFrame) std::abort();
  }
  void dealReaderResultError(const std::vector<std::uint8_t>& frame, const DCError* error) override {
    if (error != nullptr || frame.empty() || frame.size() > DCProtocol::kMaxAcceptedFrame) std::abort();
  }
};

// Filler: zeros, never a preamble, enough for the largest accepted frame.
const std::array<std::uint8_t, DCProtocol::kMaxAcceptedFrame> kZeros{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  DCProtocol p;
  Checker checker;
  p.setDelegate(&checker);
  while (!rest.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 20, rest.size());
    p.decode(rest.first(n));
    rest = rest.subspan(n);
    if (p.bufferData().size() > DCProtocol::kMaxAcceptedFrame + 20) std::abort();
  }
  // Whatever came before, a good frame is found once every pending frame has
  // been completed (and reported or dropped) by filler. Each round feeds just
  // the bytes the first pending frame still lacks (its length field read as
  // the decoder reads it, or enough to reach the field), so the check costs
  // what the input's own frames cost, not a largest frame's worth per input.
  const auto buffered = [&] { return p.bufferData(); };
  for (int k = 0; k < 1000 && p.getHeaderIndex() < buffered().size(); ++k) {
    const auto b = buffered();
    const std::size_t at = p.getHeaderIndex();
    std::size_t want = at + 11;  // through the length field
    if (b.size() >= want) want = at + 12 + static_cast<std::size_t>(b[at + 9] | b[at + 10] << 8);
    const std::size_t n = std::clamp<std::size_t>(want > b.size() ? want - b.size() : 1, 1,
                                                  DCProtocol::kMaxAcceptedFrame);
    p.decode(std::span(kZeros).first(n));
  }
  if (p.getHeaderIndex() < buffered().size()) std::abort();  // a frame that never completes
  // Up to eight bytes of a preamble's start may stay buffered: flush them too.
  p.decode(std::span(kZeros).first(dc::kPreambleSize));
  static const auto good = dc::encodeFrame(std::vector<std::uint8_t>{1, 2, 3}, 0, 0x03, 0x0F);
  struct Probe : DCProtocolDelegate {
    int hits = 0;
    void dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& d, std::uint8_t m,
                                         std::uint8_t f, const DCError*) override {
      if (m == 0x03 && f == 0x0F && d == std::vector<std::uint8_t>{1, 2, 3}) ++hits;
    }
  } probe;
  p.setDelegate(&probe);
  p.decode(good);
  if (probe.hits != 1) std::abort();
  return 0;
}
