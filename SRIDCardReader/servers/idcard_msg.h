// IdcardMsg: the envelope in which one SAM-server account exchanges frames.
//
//   A0 | length (c + 4, 16-bit little-endian) | p (32-bit big-endian) | SM4-ECB of the
//   plain text zero-filled to c bytes (c = p rounded up to 16) | B0
//
// The codec is pure: it takes its 16-byte key at construction (envelope_key.h
// reads the configured one). Each seal or open loads its own SM4 context, so
// one codec may serve several threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

class SRDeviceInfo;

class IdcardMsg {
 public:
  using Key = std::array<std::uint8_t, 16>;

  static constexpr std::uint8_t kHead = 0xA0;
  static constexpr std::uint8_t kTail = 0xB0;
  // Bytes around the cipher text: head, length, plain length, tail.
  static constexpr std::size_t kOverhead = 8;
  // The most plain text a 16-bit length field (c + 4) can carry.
  static constexpr std::size_t kMaxPlain = 0xFFF0;

  // The codec with the configured envelope key (see envelope_key.h).
  IdcardMsg();
  explicit IdcardMsg(const Key& key) : key_(key) {}

  // Seals `plain` (none and empty both give A0 04 00 00 00 00 00 B0). The
  // step is accepted and not used. Plain text too long for the length field
  // gives none.
  std::optional<Bytes> packMsgInStep(const std::optional<Bytes>& plain, std::int32_t step) const;
  std::optional<Bytes> packMsgInStep(std::span<const std::uint8_t> plain, std::int32_t step) const;
  std::optional<Bytes> packMsgInStep(const Bytes& plain, std::int32_t step) const {
    return packMsgInStep(std::span<const std::uint8_t>(plain), step);
  }

  // Opens an envelope. Neither the A0 nor the B0 byte is tested. None for:
  // no envelope, 4 bytes or fewer, a zero length field, a length field below 4
  // or whose cipher length is not a multiple of 16, fewer bytes than the
  // length field announces (the trailing B0 may be missing), or a plain length
  // above the cipher length.
  std::optional<Bytes> unPackMsgInStep(std::span<const std::uint8_t> envelope,
                                       std::int32_t step) const;
  std::optional<Bytes> unPackMsgInStep(const std::optional<Bytes>& envelope,
                                       std::int32_t step) const;
  std::optional<Bytes> unPackMsgInStep(const Bytes& envelope, std::int32_t step) const {
    return unPackMsgInStep(std::span<const std::uint8_t>(envelope), step);
  }

  // The first call in the process creates one process-wide codec that nothing
  // uses (the session driver calls this once while starting); the argument is
  // not used.
  static void instance(const SRDeviceInfo& info);

 private:
  Key key_;
};

}  // namespace sr
