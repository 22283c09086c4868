// BridgeCommand: one page call as a plugin receives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge {

class BridgeCommand {
 public:
    BridgeCommand(std::string callbackId, std::string service, std::string action,
                  nlohmann::json arguments = nlohmann::json::array());

    const std::string& callbackId() const { return callbackId_; }
    const std::string& service() const { return service_; }
    const std::string& action() const { return action_; }
    // Always an array.
    const nlohmann::json& arguments() const { return arguments_; }
    std::size_t argumentCount() const { return arguments_.size(); }

    // Arguments by position. A missing argument is nullptr (an absent value);
    // a JSON null is a json value whose is_null() holds: the two differ.
    const nlohmann::json* argument(std::size_t index) const;
    bool isAbsent(std::size_t index) const { return argument(index) == nullptr; }
    bool isNull(std::size_t index) const;
    bool isAbsentOrNull(std::size_t index) const { return isAbsent(index) || isNull(index); }
    // The text at index; nothing when absent, null or not a text.
    std::optional<std::string> stringArgument(std::size_t index) const;

    // The argument as a "%@" placeholder shows it: a text as itself, a number
    // in its shortest form, true/false as 1/0, a JSON null as "<null>", an
    // absent argument as "(null)", arrays and objects as compact JSON.
    std::string describeArgument(std::size_t index) const;

 private:
    std::string callbackId_;
    std::string service_;
    std::string action_;
    nlohmann::json arguments_;
};

// "%@" form of any JSON value (nullptr: an absent value).
std::string describeValue(const nlohmann::json* value);

// The start of a text a page sent, for a log or error line: at most
// kExcerptBytes bytes, then "..." when it was cut.
inline constexpr std::size_t kExcerptBytes = 120;
std::string excerpt(std::string_view text);

}  // namespace bridge
