// Stand-in for the closed payment SDK. A payment's outcome is scripted in the
// settings; the completion runs on a background thread after a delay on the
// platform clock, as the SDK's would.
//
// Settings (platform::settings()):
//   "sim.payment.result"        "returnURL" (default) | "paid" | "cancelled" | "failed" |
//                               "noCompletion" (the completion never runs) |
//                               "unwritable" (a result that is no valid JSON text) |
//                               "returnURL": paid in the payment application, which
//                               returns by opening <scheme>://safepay/?payment=<token>&result=<JSON>
//   "sim.payment.delaySeconds"  1
//
// Result dictionaries: {"state": "paid"|"cancelled"|"failed", "memo": text,
// "payment": the payment's token}.
//
// A return URL is input any application can send: processPaymentResult
// reports only an outcome that carries the pending payment's token (still
// valid after that payment's first report, until the next payment starts);
// any other URL gives no completion and a log line.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class PaymentService {
 public:
    using Completion = std::function<void(const nlohmann::json& resultDic)>;

    static PaymentService& defaultService();

    // Starts a payment of orderString; scheme is the application's URL scheme
    // for the return. Replaces any pending payment.
    void submitPayment(const std::string& orderString, const std::string& scheme, Completion completion);
    // Reads the outcome carried by a return URL (see above).
    void processPaymentResult(const std::string& url, Completion completion);

    // For tests: the pending payment's token ("" when none) and the number of payments started.
    std::string pendingToken() const;
    int submittedCount() const;
    void resetForTesting();

 private:
    mutable std::mutex mu_;
    std::string pendingToken_;
    int submitted_ = 0;
};

void registerPaymentSettings();

}  // namespace platform
