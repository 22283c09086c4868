/*
 * Holds the arguments of a page call, reads them by position and turns values into display text.
 * The readers by position all go through argument(), whose nullptr for an index past the end keeps
 * an absent argument apart from a JSON null.
 */
#include "bridge/bridge_command.h"

#include <cmath>

#include "bridge/page_host.h"

namespace bridge {

// Anything but an array is replaced by an empty one, so an object or null payload gives
// argumentCount() 0.
BridgeCommand::BridgeCommand(std::string callbackId, std::string service, std::string action,
                             nlohmann::json arguments)
    : callbackId_(std::move(callbackId)),
      service_(std::move(service)),
      action_(std::move(action)),
      arguments_(arguments.is_array() ? std::move(arguments) : nlohmann::json::array()) {}

const nlohmann::json* BridgeCommand::argument(std::size_t index) const {
    if (index >= arguments_.size()) return nullptr;
    return &arguments_[index];
}

bool BridgeCommand::isNull(std::size_t index) const {
    const nlohmann::json* a = argument(index);
    return a != nullptr && a->is_null();
}

std::optional<std::string> BridgeCommand::stringArgument(std::size_t index) const {
    const nlohmann::json* a = argument(index);
    if (a == nullptr || !a->is_string()) return std::nullopt;
    return a->get<std::string>();
}

std::string BridgeCommand::describeArgument(std::size_t index) const { return describeValue(argument(index)); }

std::string describeValue(const nlohmann::json* value) {
    if (value == nullptr) return "(null)";
    switch (value->type()) {
        case nlohmann::json::value_t::null:
            return "<null>";
        case nlohmann::json::value_t::string:
            return value->get<std::string>();
        case nlohmann::json::value_t::boolean:
            return value->get<bool>() ? "1" : "0";
        case nlohmann::json::value_t::number_float: {
            // A number shows without a fraction when it has none (2.0 -> "2").
            const double d = value->get<double>();
            // Below 1e15 the cast to long long cannot overflow. 2.5 fails the whole-number test,
            // and 1e15 itself fails the bound, so both go to dumpJson.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
                return std::to_string(static_cast<long long>(d));
            return dumpJson(*value);
        }
        // Integers land here too, along with arrays and objects.
        default:
            return dumpJson(*value);
    }
}

// A text of 120 bytes comes back unchanged; one of 121 gives 120 bytes and the dots.
std::string excerpt(std::string_view text) {
    return text.size() <= kExcerptBytes ? std::string(text) : std::string(text.substr(0, kExcerptBytes)) + "...";
}

}  // namespace bridge
