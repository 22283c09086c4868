// The read-back of the simulated SIM card for the page host's
// {"host":"simCard"} line: the card in the slot of a simulated SR reader on
// the radio, decoded from its files by the card's own code.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/radio/sim_radio.h"

namespace sim::sr {

// {"simCard": {"iccid", "imsi", "imsiUsim", "smsCentre", "msisdn", "blank"}}
// of the first simulated SR reader whose address or name is `reader` (the
// line's "reader"; empty: the first SR reader on the radio, as before), or
// {"simCard": null} when there is no such reader with a card slot.
nlohmann::ordered_json simCardReadBack(const sim::radio::SimRadio& radio, const std::string& reader = {});

}  // namespace sim::sr
