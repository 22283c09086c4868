// SerialGATT's portrait-to-bitmap operation, handed to the portrait decoder.
#include <algorithm>
#include <array>

#include "portrait/portrait.h"
#include "serialgatt/serialgatt.h"

std::int64_t SerialGATT::id2GetBmpBuff(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  // The decoder reads the record from input[1] to input[1024]. The portrait
  // field of an id2Info holds 1024 bytes, one short: in the record it is
  // followed by the second flag, always 0, so that byte is appended. Shorter
  // inputs are refused rather than read past their end.
  if (output.size() < portrait::kBmpSize || input.size() < portrait::kRecordSize) return 0;
  if (input.size() > portrait::kRecordSize) return portrait::GetBmpByBuff(input.data(), output.data());
  std::array<std::uint8_t, portrait::kRecordSize + 1> whole{};
  std::copy(input.begin(), input.end(), whole.begin());
  whole.back() = 0;  // the id2Info's second flag
  return portrait::GetBmpByBuff(whole.data(), output.data());
}
