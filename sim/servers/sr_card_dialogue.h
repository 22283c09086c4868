// The dialogue of our own that the simulated SAM server holds with an SR
// reader through the client's relay (A4/A5 frames), as the simulated SR
// reader (sim/sr/reader_engine.h) answers it, and the card it reads. Real
// readers and servers speak their own dialogue: the client only carries the
// frames.
//
// Every frame is a DataPackage frame (55 AA len cmd status data check).
//   A4 request (server -> reader):  data = 8-byte challenge C
//   A4 answer  (reader -> server):  cmd A4, status 0, data = the XOR-fold of
//                                   the request's data into 8 bytes (C itself)
//   A5 request (server -> reader):  data = 1 byte, the round number
//   A5 answer  (reader -> server):  cmd A5, status 0, data = id2Txt (256) |
//                                   portrait record | DN (16)
// The client overwrites the last byte (check byte) of every reader answer
// with 0x11 before relaying it, so nobody checks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/codec/bytes.h"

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

// id2Txt | portrait | DN: the data of an A5 answer.
Bytes cardPayload(const SimIdCard& card);

// Requests the server sends.
Bytes a4Request(std::span<const std::uint8_t, 8> challenge);
Bytes a5Request(std::uint8_t round);

// XOR-fold of bytes into 8 (the A4 answer's data).
Bytes foldTo8(std::span<const std::uint8_t> data);

// The reader's answer to a relayed A4 or A5 frame (the frame as the reader
// receives it); none for a frame it does not understand.
std::optional<Bytes> readerAnswer(std::span<const std::uint8_t> frame, const SimIdCard& card);

// The server's reading of the answers.
bool a4AnswerMatches(std::span<const std::uint8_t> answer, std::span<const std::uint8_t, 8> challenge);
// The card of an A5 answer; none when it is no A5 answer of 272 bytes or more.
std::optional<SimIdCard> cardFromA5Answer(std::span<const std::uint8_t> answer);

}  // namespace sim::servers
