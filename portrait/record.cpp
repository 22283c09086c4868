/*
 * Turns a stored record into an unmasked byte stream and decides whether its header can be
 * decoded. CheckRecord looks at the raw bytes, the constructor builds the working copy, and the
 * reads then walk it through one shared position. Fields must therefore be taken in stream order,
 * with ReadHeader first.
 */
#include "portrait/record.h"

#include <algorithm>
#include <cstring>

namespace portrait {

// The size test stands first so that && stops before indexing a short or empty span.
bool CheckRecord(std::span<const std::uint8_t> stored) {
  return stored.size() >= kRecordSize && stored[0] == 0x57 && stored[1] == 0x4C &&
         stored[2] == 0x66 && stored[6] == 0x32;
}

PreparedRecord::PreparedRecord(std::span<const std::uint8_t> stored) {
  bytes_[0] = 0x57;
  bytes_[1] = 0x4C;
  bytes_[2] = 0x66;
  bytes_[3] = 0x00;
  bytes_[4] = 0x7E;
  bytes_[5] = 0x00;
  const std::size_t available = std::min(stored.size(), kRecordSize);
  if (available == kRecordSize) {
    // The whole record is there (always so after CheckRecord): no test per byte.
    const std::uint8_t* from = stored.data() + 4;
    // Stored byte 10 lands in bytes_[6]; the last step, i = 1019, reads stored byte 1023, so a
    // larger bound would read past the record.
    for (std::size_t i = 6; i < kRecordSize - 4; ++i) {
      bytes_[i] = static_cast<std::uint8_t>(from[i] ^ kRecordMask);
    }
  } else {
    for (std::size_t i = 6; i < kRecordSize - 4; ++i) {
      const std::size_t from = i + 4;
      // A missing byte counts as 0 before the XOR and so comes out as kRecordMask, not as 0.
      bytes_[i] = static_cast<std::uint8_t>((from < available ? stored[from] : 0) ^ kRecordMask);
    }
  }
  // bytes_[1020..1023] stay 0.
}

void PreparedRecord::Read(std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = position_ + i;
    dst[i] = at < kRecordSize ? bytes_[static_cast<std::size_t>(at)] : 0;
  }
  position_ += n;
}

std::uint8_t PreparedRecord::ReadU8() {
  std::uint8_t b;
  Read(&b, 1);
  return b;
}

std::uint32_t PreparedRecord::ReadU32() {
  std::uint8_t b[4];
  Read(b, 4);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::span<const std::uint8_t> PreparedRecord::ReadSection(std::uint64_t length) {
  std::span<const std::uint8_t> inside;
  if (position_ < kRecordSize) {
    const std::uint64_t left = kRecordSize - position_;
    inside = std::span<const std::uint8_t>(bytes_).subspan(
        static_cast<std::size_t>(position_), static_cast<std::size_t>(std::min(left, length)));
  }
  // The position saturates far beyond the record; every later read is zero.
  const std::uint64_t kFar = std::uint64_t{1} << 62;
  // With position_ at most kFar, testing the remaining distance first keeps a huge length from
  // wrapping the sum back into the record.
  position_ = length > kFar - position_ ? kFar : position_ + length;
  return inside;
}

Header ReadHeader(PreparedRecord& record) {
  std::uint8_t h[7];
  record.Read(h, sizeof h);
  Header header;
  // On a fresh record h[0] to h[5] are the constructor's fixed bytes, so only h[6] differs between
  // records.
  header.width = h[2] | h[3] << 8;
  header.height = h[4] | h[5] << 8;
  header.components = (h[6] >> 6) & 3;
  header.shape_mode = (h[6] >> 4) & 3;
  header.levels = h[6] & 0x0F;
  return header;
}

PaddedSize ComputePaddedSize(int width, int height, int shape_mode, int levels) {
  auto pad = [&](int n) {
    if (levels >= 8) return 0;  // every 8-bit value shifted right by 8 or more is 0
    const unsigned t = (static_cast<unsigned>(shape_mode) << levels) & 0xFF;
    // For n = 102, shape_mode 1 and 3 levels, t is 8, the sum is 109 and the result 104; n = 126
    // gives 128.
    const unsigned sum = (static_cast<unsigned>(n) + t - 1) & 0xFF;
    return static_cast<int>(((sum >> levels) << levels) & 0xFF);
  };
  return {pad(width), pad(height)};
}

DecodeStatus CheckHeader(const Header& header) {
  if (header.components != 3) return DecodeStatus::kUnsupportedHeader;
  const PaddedSize padded =
      ComputePaddedSize(header.width, header.height, header.shape_mode, header.levels);
  // The modulo can shrink a size: 126 with shape_mode 3 and 6 levels gives t = 192, sum 61 and
  // size 0.
  if (padded.width < header.width || padded.height < header.height) {
    return DecodeStatus::kUnsupportedHeader;
  }
  return DecodeStatus::kOk;
}

}  // namespace portrait
