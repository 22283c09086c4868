// The script that fires a document event in the page, built in one place: the
// event name and its object go in as JSON literals (compact, from the JSON
// library), so no text inside them can end the literal and run as script.
//
//   zizar.fireDocumentEvent("AMap.updateLocation",{"latitude":39.9087,...})
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace bridge {

std::string documentEventScript(const std::string& event, const nlohmann::ordered_json& object);

// A single-precision number as the shortest decimal text that reads back to
// the same float (39.9087f -> 39.9087), as a JSON number.
nlohmann::json singlePrecisionNumber(float value);

}  // namespace bridge
