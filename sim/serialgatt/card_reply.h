// What a simulated Serial-GATT reader answers: the card's fields (from the
// settings, with a fictitious default person) and the replies built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/id2txt.h"

namespace sim::serialgatt {

using Bytes = std::vector<std::uint8_t>;

// The card the simulated reader holds. The embedded default is a made-up
// person (no real data).
records::Id2Txt defaultCard();

// Card fields from a JSON object with any of "name", "sexCode", "nationCode",
// "birth" (8 digits), "address", "idNumber", "authority", "validFrom",
// "validTo"; missing keys keep the default card's values.
records::Id2Txt cardFromJson(const nlohmann::json& spec);

// A 1024-byte portrait record with the header bytes the decoder checks
// ("WL", 102, ... "2") and a filler body.
Bytes fakePortraitRecord();

// The reader's full answer to the card read: a DC reader frame (module 0x0A,
// func 4) of 1313 bytes carrying the reader status byte and the 1295-byte
// security-module response.
Bytes cardReadReply(const records::Id2Txt& card, std::uint8_t readerStatus = 0);

// The answer when no card lies on the reader: the 11-byte no-card response in
// a 29-byte frame.
Bytes noCardReply();

}  // namespace sim::serialgatt
