/*
 * Turns a page argument into text and checks texts for a fixed count of ASCII digits.
 */
#include "plugins/ruv_sim_input.h"

namespace ruv {

std::optional<std::string> simArgumentText(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Tested first because is_number_integer is also true for unsigned values, and those above
  // INT64_MAX would come out negative.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

namespace {

bool digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool isImsi(std::string_view text) { return digits(text, 15); }
bool isSmsCentre(std::string_view text) { return digits(text, 11); }

}  // namespace ruv
