/*
 * Writes an answer as JSON with the keys in the order they are set and the status as its number.
 */
#include "bridge/bridge_result.h"

namespace bridge {

nlohmann::ordered_json BridgeResult::toJson(const std::string& callbackId) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["callbackId"] = callbackId;
    j["status"] = static_cast<int>(status_);
    if (message_) j["message"] = *message_;
    j["keepCallback"] = keepCallback_;
    return j;
}

}  // namespace bridge
