// DCProtocol: the relay splitter run after a module-0x0D frame. The relay
// frame's length is read only when its five header bytes are buffered, and a
// negative length (0x8000 and above) never completes, so nothing is read past
// the buffer.
#include "SYDIDCardReader/dc_protocol.h"

void DCProtocol::doDecode2() {
  if (size() == 0) return;
  const std::uint8_t* d = data();
  if (d[0] == 0x7E) {
    if (size() < 5) return;  // length not readable yet
    packetLen_ = static_cast<std::int16_t>(static_cast<std::uint16_t>(d[3] | (d[4] << 8)));
  }
  const int need = packetLen_ + 8;
  if (need <= 0 || size() < static_cast<std::size_t>(need)) return;
  std::vector<std::uint8_t> frame(d, d + need);
  consume(static_cast<std::size_t>(need));  // cut before the report
  if (delegate_) delegate_->dealReaderResultError(frame, nullptr);
}
