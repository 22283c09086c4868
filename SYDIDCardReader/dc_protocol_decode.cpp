// DCProtocol: the receive side. Bytes are appended to the receive buffer and
// the frame scan cuts complete frames off its front:
//   - no preamble: keep waiting (only the last 8 bytes can still start one);
//   - a length field below 5 (or above the accepted maximum): drop the preamble
//     start and rescan;
//   - a complete frame with a bad trailer or CRC: drop through its preamble and
//     rescan, so the next good frame is still found;
//   - a good frame: report it (module 0x0D goes to the relay splitter).
// Bytes in front of a preamble can never belong to a frame, so they are dropped
// as soon as the preamble is seen; this keeps the buffer bounded by one frame
// however much noise a reader sends.
#include <algorithm>

#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_protocol.h"

namespace {
inline std::uint16_t readU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace

void DCProtocol::reset() {
  bufferData_.clear();
  waitingFor_ = 0;
}

void DCProtocol::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  bufferData_.append(bytes);
  // A delegate that feeds bytes back during a report: the running scan sees them.
  if (scanning_) return;
  if (size() < waitingFor_) return;  // the frame at the front is still incomplete
  doDecode();
}

std::size_t DCProtocol::getHeaderIndex() const { return dc::findPreamble(bufferData()); }

std::size_t DCProtocol::calcPacketLength(std::size_t index) {
  if (size() < index + 11) return size() + 1;
  const std::size_t l = readU16(data() + index + 9);
  if (l < 5 || l + 12 > kMaxAcceptedFrame) {
    consume(index + 2);
    return 0;
  }
  return l + 12;
}

bool DCProtocol::packetCheckPacketLen(std::size_t index, std::size_t /*packetLen*/) const {
  if (size() < index + 11) return false;
  const std::size_t l = readU16(data() + index + 9);
  if (l < 5 || size() < index + l + 12) return false;
  const std::uint8_t* f = data() + index;
  if (f[11 + l] != dc::kTrailer) return false;
  const std::uint16_t crc = dc::crc16(0, std::span(f + 9, l));
  return crc == readU16(f + 9 + l);
}

void DCProtocol::doDecode() {
  scanning_ = true;
  std::size_t waitFor = 0;
  for (;;) {
    if (size() == 0) break;
    const std::size_t i = getHeaderIndex();
    if (i == size()) {
      // No preamble anywhere: only a preamble's first eight bytes may be pending.
      consume(size() - std::min<std::size_t>(size(), dc::kPreambleSize - 1));
      break;
    }
    consume(i);  // the frame scan would drop these together with the frame
    const std::size_t frameLen = calcPacketLength(0);
    if (frameLen == 0) continue;     // bad length dropped
    if (frameLen > size()) {         // wait for the rest of the frame
      waitFor = frameLen;
      break;
    }
    if (!packetCheckPacketLen(0, frameLen)) {
      consume(dc::kPreambleSize);    // damaged: resynchronise after this preamble
      continue;
    }
    const std::uint8_t* f = data();
    const std::uint8_t module = f[12];
    const std::uint8_t func = f[13];
    if (module == dc::kModuleRelay) {
      if (frameLen == size()) {
        // The splitter cuts one relay frame out of the relay data, left in
        // place of its frame; the scan stops until the next block.
        bufferData_.keepOnly(14, frameLen - 3);
        doDecode2();
        break;
      }
      // Answers that arrived together (a SIM command's reply beside the
      // relay's): the relay data goes ahead of the bytes that followed its
      // frame, so neither is cut into the other, and the scan goes on with
      // them. Relay bytes the splitter leaves are dropped by the scan, as
      // they would be by the next block's. The splitter sees the relay data
      // alone (a report that feeds or resets the buffer acts on it only).
      // The bytes behind stay where they are: what the splitter leaves (a
      // few bytes, unless a report fed more) goes back into the room the
      // frame leaves in front of them, so many relay frames in one block do
      // not copy the block each.
      dc::ByteQueue stream;
      stream.swap(bufferData_);
      bufferData_.swap(relayScratch_);
      bufferData_.clear();
      bufferData_.append(stream.view().subspan(14, frameLen - 17));
      stream.consume(frameLen);
      doDecode2();
      if (bufferData_.size() <= stream.front()) {
        stream.prepend(bufferData_.view());
        relayScratch_.swap(bufferData_);
        bufferData_.swap(stream);
      } else {
        bufferData_.append(stream.view());
        relayScratch_.swap(stream);
      }
      continue;
    }
    std::vector<std::uint8_t> payload(f + 14, f + frameLen - 3);
    consume(frameLen);
    if (delegate_) delegate_->dcProtocolResultModuleFuncError(payload, module, func, nullptr);
  }
  bufferData_.trim();
  waitingFor_ = waitFor;
  scanning_ = false;
}
