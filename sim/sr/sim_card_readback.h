// The read-back of the simulated SIM card for the page host's
// {"host":"simCard"} line: the card in the slot of the first simulated SR
// reader on the radio, decoded from its files by the card's own code.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/radio/sim_radio.h"

namespace sim::sr {

// {"simCard": {"iccid", "imsi", "imsiUsim", "smsCentre", "msisdn", "blank"}},
// or {"simCard": null} when no simulated SR reader with a card slot is on the radio.
nlohmann::ordered_json simCardReadBack(const sim::radio::SimRadio& radio);

}  // namespace sim::sr
