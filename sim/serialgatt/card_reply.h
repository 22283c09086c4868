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
// "validTo", each a text; the numeric codes "sexCode", "nationCode", "birth",
// "validFrom" and "validTo" may also be whole numbers (written zero-padded to
// 1, 2, 8, 8 and 8 digits: "nationCode": 5 gives "05"). Missing keys keep the
// default card's values. Unknown keys, values of the wrong type and a "birth"
// that is not 8 digits are warned about on the log (naming `where`) and leave
// the default in place.
records::Id2Txt cardFromJson(const nlohmann::json& spec, const std::string& where = "serialgatt.sim.card");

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
