// Checks of the page's SIM arguments before they reach a reader command: the
// IMSI is 15 ASCII digits, the SMS-centre number 11 ASCII digits (the same
// contract as the SR readers' scripts). A JSON integer counts by its decimal
// text; any other value, or a missing argument, is no text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ruv {

// The argument as text: a JSON string as it is, a JSON integer by its
// decimal text; nothing for anything else or for an absent argument.
std::optional<std::string> simArgumentText(const nlohmann::json* value);

bool isImsi(std::string_view text);       // exactly 15 ASCII digits
bool isSmsCentre(std::string_view text);  // exactly 11 ASCII digits

}  // namespace ruv
