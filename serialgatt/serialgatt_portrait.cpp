// SerialGATT's portrait-to-bitmap operation, handed to the portrait decoder.
#include "portrait/portrait.h"
#include "serialgatt/serialgatt.h"

std::int64_t SerialGATT::id2GetBmpBuff(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  // The decoder reads the record from input[1] to input[1024]. The portrait
  // field of an id2Info holds only 1024 bytes (one short), so a too-short
  // input is refused instead of being read past its end.
  if (input.size() < 1 + portrait::kRecordSize || output.size() < portrait::kBmpSize) return 0;
  return portrait::GetBmpByBuff(input.data(), output.data());
}
