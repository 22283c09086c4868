// The command/reply state of the Serial-GATT link. One set serves the whole
// process (one reader is served at a time): the frame of the latest command,
// the notification bytes received since, and the reply length that command
// armed. Pure: no Bluetooth, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "records/id2_info.h"

namespace serialgatt {

inline constexpr std::size_t kSendBufferSize = 1024;
inline constexpr std::size_t kReceiveBufferSize = 2048;
inline constexpr std::size_t kWriteChunk = 20;
inline constexpr std::int64_t kCardReplyLength = 1313;
inline constexpr std::int64_t kShakeHandReplyLength = 18;

class Exchange {
 public:
  static Exchange& shared();

  // Builds a DC reader frame in the send buffer. Returns the frame, or an
  // empty span when it would not fit the send buffer.
  std::span<const std::uint8_t> buildFrame(std::uint8_t encry, std::uint8_t module,
                                           std::uint8_t func, std::span<const std::uint8_t> data);

  // A command went out: arm the reply length (when above 0) and empty the
  // receive buffer.
  void arm(std::int64_t expectedLength);

  // Appends one notification. Bytes in front of the first frame preamble are
  // dropped (stale or stray bytes never start a reply), and bytes beyond the
  // receive buffer are dropped with the whole notification, after which the
  // reply can no longer complete. True when the reply has just become exactly
  // as long as armed.
  bool receive(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> received() const {
    return std::span(receiveBuffer_).first(static_cast<std::size_t>(receivedCount_));
  }
  std::int32_t receivedCount() const { return receivedCount_; }
  std::int32_t expectedLength() const { return expectedLength_; }
  bool overflowed() const { return overflowed_; }

  // Back to the state at start (tests).
  void resetForTesting();

 private:
  std::array<std::uint8_t, kSendBufferSize> sendBuffer_{};
  std::array<std::uint8_t, kReceiveBufferSize> receiveBuffer_{};
  std::int32_t receivedCount_ = 0;
  std::int32_t expectedLength_ = 0;
  bool overflowed_ = false;
};

// How a frame goes out: pieces of at most 20 bytes, in order.
std::vector<std::span<const std::uint8_t>> writeChunks(std::span<const std::uint8_t> frame);

// The id2Info of a 1313-byte card-read reply. The frame (preamble, length
// field, CRC, trailer) and the security-module response it carries (preamble,
// length N, status 00 00 90, text and photo lengths, check byte) are all
// tested before any field is read; nothing when one fails.
std::optional<records::Id2Info> cardReplyId2Info(std::span<const std::uint8_t> reply);

// The id2 dictionary of a card-read reply, or its failure form.
records::TextDictionary cardReplyDictionary(std::span<const std::uint8_t> reply);

}  // namespace serialgatt
