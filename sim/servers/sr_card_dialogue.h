// The dialogue of our own that the simulated SAM server holds with an SR
// reader through the client's relay (A4/A5 frames), and the card it reads.
// The simulated SR reader answers with these functions; the simulated SAM
// server asks and checks with them. Real readers and servers speak their own
// dialogue: the client only carries the frames.
//
// Every frame is a DataPackage frame (55 AA len cmd status data check).
//   A4 request (server -> reader):  data = 8-byte challenge C
//   A4 answer  (reader -> server):  cmd A4, status 0, data = C reversed
//   A5 request (server -> reader):  data = offset (16-bit LE), length (16-bit LE)
//   A5 answer  (reader -> server):  cmd A5, status 0, data = offset (16-bit LE),
//                                   payload size (16-bit LE), then payload bytes
//                                   [offset, offset + length) clipped to the payload
// The card payload: id2Txt (256 bytes) | P (16-bit LE) | portrait (P) | DN (16).
// The client overwrites the last byte (check byte) of every reader answer
// with 0x11 before relaying it, so nobody checks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/bytes.h"

namespace sim::servers {

using sr::Bytes;

struct SimIdCard {
  Bytes id2Txt;    // 256 bytes
  Bytes portrait;  // the portrait record (1024 bytes on a real card)
  std::array<std::uint8_t, 16> dn{};
};

// A fictitious card: a name, a made-up ID number and address, a synthetic
// portrait record (deterministic bytes) and DN.
SimIdCard defaultSimIdCard();
// A card from JSON {"name","sex","nation","birth","address","idNumber",
// "authority","validFrom","validTo","portraitHex","dn"}; missing members take
// the default card's values. Malformed members are reported through `error`.
SimIdCard simIdCardFromJson(const nlohmann::json& j, std::string* error = nullptr);

Bytes cardPayload(const SimIdCard& card);

// Requests the server sends.
Bytes a4Request(std::span<const std::uint8_t, 8> challenge);
Bytes a5Request(std::uint16_t offset, std::uint16_t length);

// The reader's answer to a relayed A4 or A5 frame (the frame as the reader
// receives it); none for a frame it does not understand.
std::optional<Bytes> readerAnswer(std::span<const std::uint8_t> frame, const SimIdCard& card);

// The server's reading of the answers.
bool a4AnswerMatches(std::span<const std::uint8_t> answer, std::span<const std::uint8_t, 8> challenge);
struct A5Chunk {
  std::uint16_t offset = 0;
  std::uint16_t payloadSize = 0;
  Bytes bytes;
};
std::optional<A5Chunk> parseA5Answer(std::span<const std::uint8_t> answer);
// The card back from an assembled payload; none when it does not add up.
std::optional<SimIdCard> cardFromPayload(std::span<const std::uint8_t> payload);

}  // namespace sim::servers
