#include "SYDIDCardReader/dc_frame.h"

#include <cstring>

#include "SYDIDCardReader/dc_crc16.h"

namespace dc {

std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> data, std::uint8_t encry,
                                      std::uint8_t module, std::uint8_t func) {
  if (data.size() > kMaxFrameData) return {};
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + kFrameOverhead);
  out.insert(out.end(), 8, kPreambleByte);
  out.push_back(kPreambleEnd);
  const auto len = static_cast<std::uint16_t>(data.size() + 5);
  out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(encry);
  out.push_back(module);
  out.push_back(func);
  out.insert(out.end(), data.begin(), data.end());
  const std::uint16_t crc = crc16(0, std::span(out).subspan(kPreambleSize, len));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(kTrailer);
  return out;
}

bool startsWithPreamble(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPreambleSize) return false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (bytes[k] != kPreambleByte) return false;
  }
  return bytes[8] == kPreambleEnd;
}

std::size_t findPreamble(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kRun = 0x5555555555555555u;  // the eight 0x55 bytes, in any byte order
  static_assert(kPreambleSize == 9 && kPreambleByte == 0x55);
  const std::size_t n = bytes.size();
  const std::uint8_t* d = bytes.data();
  std::size_t from = kPreambleSize - 1;  // the earliest place a closing 0x04 can sit
  while (from < n) {
    const void* hit = std::memchr(d + from, kPreambleEnd, n - from);
    if (hit == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    std::uint64_t run;
    std::memcpy(&run, d + end - 8, sizeof run);
    if (run == kRun) return end - 8;
    // This 0x04 is not a preamble's end, and a preamble ending within the
    // next eight bytes would need it to be 0x55: the next end is further on.
    from = end + kPreambleSize;
  }
  return n;
}

std::size_t findPreamblePlain(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + kPreambleSize <= bytes.size(); ++i) {
    if (startsWithPreamble(bytes.subspan(i))) return i;
  }
  return bytes.size();
}

}  // namespace dc
