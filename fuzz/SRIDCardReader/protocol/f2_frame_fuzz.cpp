// The own loop's F2 frame: any server frame gives a card that lies inside it,
// or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SRIDCardReader/protocol/btreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frame(data, data + size);
  if (frame.size() > 5) {
    frame[4] = 0xF2;  // mostly F2 frames with status 0, so the card path is reached
    if (frame[0] & 1) frame[5] = 0;
  }
  if (auto card = sr::parseF2(frame.data(), frame.size())) {
    if (card->text.size() != 256 || 268 + card->image.size() > frame.size()) std::abort();
  }
  return 0;
}
