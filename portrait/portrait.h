// Portrait decoder: turns a card's 1024-byte portrait record into a 102 x 126
// 24-bit BMP file of 38862 bytes. Pure computation: no I/O, no process-wide
// state, so any number of threads may decode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace portrait {

// Every coded byte of a stored record (bytes 10-1023) is XORed with this
// one-byte constant; the encoder of the records uses the same value.
inline constexpr std::uint8_t kRecordMask = 0xA5;

inline constexpr std::size_t kRecordSize = 1024;    // stored portrait record
inline constexpr int kPictureWidth = 102;
inline constexpr int kPictureHeight = 126;
inline constexpr std::size_t kBmpSize = 38862;      // 54 + 308 x 126

// Why a record was not turned into a bitmap. Every status but kOk leaves the
// caller's output untouched.
enum class DecodeStatus {
  kOk,
  kNotARecord,         // bytes 0-2 or 6 are not "W", "L", 102, "2"
  kUnsupportedHeader,  // padded size below the picture, or not 3 components
  kSeedRecords,        // background given by seed records (no fill defined)
  kShapeOutOfBounds,   // more than 20 contours, 2000 codes, a point outside
                       // the picture, or more than 126 second-region rows
  kBadPassLength,      // a pass length field below 4
  kBadBitPlane,        // a top bit-plane above 30
  kBufferTooSmall,     // record below 1024 or output below 38862 bytes
  kOutOfMemory,        // a working buffer could not be allocated
};

// A short English description of a status, for logs and the command-line tool.
std::string_view DescribeStatus(DecodeStatus status);

// Decodes the 1024-byte stored record into `bmp` (at least kBmpSize bytes).
// On any failure `bmp` is not written; no exception leaves the call (an
// allocation failure is kOutOfMemory).
DecodeStatus DecodePortrait(std::span<const std::uint8_t> record,
                            std::span<std::uint8_t> bmp);

// The record is input[1..1024] (input holds at least 1025 bytes, input[0] is
// not read); writes kBmpSize bytes to output (at least kBmpSize bytes) and
// returns 38862, or returns 0 and leaves output untouched (also when memory
// runs out).
std::int32_t GetBmpByBuff(const std::uint8_t* input, std::uint8_t* output);

// `record` holds the 1024-byte stored record and is also the destination of
// the bitmap: `size` bytes, at least kBmpSize. Returns the bitmap length
// (38862) or 0 with the buffer untouched (also when size is below kBmpSize).
std::int32_t PortraitRecordToBmp(std::uint8_t* record, std::size_t size);

}  // namespace portrait
