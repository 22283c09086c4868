// Record check and preparation, the prepared record's read position, the
// 7-byte header and the padded plane size.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "portrait/portrait.h"

namespace portrait {

// True when bytes 0-2 and 6 of a stored record are "W", "L", 102 and "2"
// (and the span holds kRecordSize bytes).
bool CheckRecord(std::span<const std::uint8_t> stored);

// The decoder's working copy of one record plus its read position. Reads past
// byte 1023 yield zeros; the position is 64-bit and may run past the end.
class PreparedRecord {
 public:
  // Bytes 0-5 = 57 4C 66 00 7E 00, bytes 6-1019 = stored bytes 10-1023 XOR
  // kRecordMask, bytes 1020-1023 = 0; read position 0. `stored` must hold
  // kRecordSize bytes (CheckRecord first).
  explicit PreparedRecord(std::span<const std::uint8_t> stored);

  const std::array<std::uint8_t, kRecordSize>& bytes() const { return bytes_; }
  std::uint64_t position() const { return position_; }

  // Copies n bytes from the read position into dst (zeros past the end) and
  // advances the position by n.
  void Read(std::uint8_t* dst, std::size_t n);
  std::uint8_t ReadU8();
  std::uint32_t ReadU32();  // little-endian

  // Takes the next `length` bytes as a section: returns the part of them that
  // lies inside the record (possibly empty) and advances the position by
  // `length`. Bytes of the section beyond the returned span read as zeros.
  std::span<const std::uint8_t> ReadSection(std::uint64_t length);

 private:
  std::array<std::uint8_t, kRecordSize> bytes_{};
  std::uint64_t position_ = 0;
};

struct Header {
  int width = 0;        // 102 after preparation
  int height = 0;       // 126 after preparation
  int components = 0;   // flags bits 7-6
  int shape_mode = 0;   // flags bits 5-4
  int levels = 0;       // flags bits 3-0 (L)
};

// Reads the 7 header bytes at the read position.
Header ReadHeader(PreparedRecord& record);

struct PaddedSize {
  int width = 0;
  int height = 0;
};

// The padded plane size as the format computes it, every step modulo 256:
// t = (shape_mode << levels) mod 256, size = ((n + t - 1) >> L) << L.
// For levels >= 8 both sizes are 0.
PaddedSize ComputePaddedSize(int width, int height, int shape_mode, int levels);

// kOk when the decoder can serve the header: 3 components and a padded size
// at least the picture size; else kUnsupportedHeader.
DecodeStatus CheckHeader(const Header& header);

}  // namespace portrait
