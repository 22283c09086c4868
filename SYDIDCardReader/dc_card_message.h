// The card message of a server-decoded read: its place in the server's card
// payload and its decoding into the card text dictionary and the portrait
// record. Pure; every length is checked before a byte is read.
//
//   card payload: byte 0 | 04 04 | n (u16 LE) | card message (n bytes)
//   card message: status | text length (u16 BE) | photo length (u16 BE) |
//                 id2Txt (256) | portrait record (1024)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "records/id2_info.h"

namespace dccard {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kCardMessageSize = 5 + 256 + 1024;  // 1285

// True when payload bytes 1 and 2 are both 4 (the server's card message).
bool isCardPayload(ByteSpan payload);

// The card message inside a card payload: n bytes from byte 5, n from bytes
// 3-4. Nothing when the payload is shorter than 5 bytes or n runs past it.
std::optional<ByteSpan> cardMessageOfPayload(ByteSpan payload);

enum class CardError { None, Short, Status };

struct DecodedCard {
  CardError error = CardError::None;
  records::TextDictionary text;  // the card text dictionary
  Bytes portrait;                // the 1024-byte portrait record
};

// A card message as a server sends it: status, text length 256 and photo
// length 1024 (big-endian), the id2Txt and the portrait record.
Bytes buildCardMessage(std::uint8_t status, ByteSpan id2Txt, ByteSpan portrait);

// decodeIDCardInfo's work: status byte 0 must be 0 and the message must hold
// the 256 text bytes and the 1024 portrait bytes after its five header bytes
// (the lengths in the header are not used). Field values are logged at the
// card-data level only.
DecodedCard decodeCardMessage(ByteSpan message);

}  // namespace dccard
