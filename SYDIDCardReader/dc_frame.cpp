#include "SYDIDCardReader/dc_frame.h"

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

}  // namespace dc
