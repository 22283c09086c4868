// BridgeStatus and BridgeResult: a plugin's answer to a page call.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bridge {

// The answer status the page sees. The plugins use OK (1) and Error (9).
enum class BridgeStatus : int {
    NoResult = 0,
    OK = 1,
    ClassNotFound = 2,
    IllegalAccess = 3,
    Instantiation = 4,
    MalformedUrl = 5,
    IOError = 6,
    InvalidAction = 7,
    JsonError = 8,
    Error = 9,
};

// A status, a message (absent, or a text, number, array or dictionary) and a
// keep-callback flag that is off unless set.
class BridgeResult {
 public:
    BridgeResult() = default;
    explicit BridgeResult(BridgeStatus status) : status_(status) {}
    BridgeResult(BridgeStatus status, nlohmann::json message) : status_(status), message_(std::move(message)) {}

    static BridgeResult ok() { return BridgeResult(BridgeStatus::OK); }
    static BridgeResult ok(nlohmann::json message) { return {BridgeStatus::OK, std::move(message)}; }
    static BridgeResult error() { return BridgeResult(BridgeStatus::Error); }
    static BridgeResult error(nlohmann::json message) { return {BridgeStatus::Error, std::move(message)}; }

    BridgeStatus status() const { return status_; }
    // Absent (no message) is distinct from a JSON null message.
    const std::optional<nlohmann::json>& message() const { return message_; }
    bool keepCallback() const { return keepCallback_; }
    BridgeResult& setKeepCallback(bool keep) {
        keepCallback_ = keep;
        return *this;
    }

    // {"callbackId":..,"status":..,"message":..,"keepCallback":..}; the
    // "message" key is left out when the message is absent.
    nlohmann::ordered_json toJson(const std::string& callbackId) const;

 private:
    BridgeStatus status_ = BridgeStatus::NoResult;
    std::optional<nlohmann::json> message_;
    bool keepCallback_ = false;
};

}  // namespace bridge
