// PaymentPlugin: pays an order through the payment SDK stand-in
// (platform::PaymentService) and answers its result as pretty-printed JSON.
// The application's URL scheme is the bridge preference "alipay"; a return
// URL of host "safepay" hands the outcome to the SDK, which reports it again.
// Both reports answer the latest payment call (no keep-callback: the page
// takes the first).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_plugin.h"

class PaymentPlugin : public bridge::BridgePlugin {
 public:
    static constexpr const char* kBadArgumentText = "参数格式错误";
    static constexpr const char* kBadPayInfoText = "pay_info参数错误";

    PaymentPlugin();
    ~PaymentPlugin() override;

    void payment(const bridge::BridgeCommand& command);
    void onOpenURL(const platform::Notification& notification) override;

    // MD5 of text's UTF-8 bytes as 32 upper-case hex digits, compared with sign.
    static bool isSameSignatureWithSign(const std::string& text, const std::string& sign);
    // The payment result text: the dictionary as pretty-printed JSON; nothing
    // when it cannot be written as JSON (invalid UTF-8, non-finite numbers).
    static std::optional<std::string> paymentResultText(const nlohmann::json& result);

    std::string currentCallbackId() const;
    std::string alipayScheme() const;

    // Shared with completions on SDK threads, which outlive nothing: once the
    // plugin is gone they answer no one.
    struct State {
        std::mutex mu;
        bridge::BridgeDelegate* delegate = nullptr;
        std::string currentCallbackId;
        std::string alipayScheme;
    };

 private:
    std::shared_ptr<State> state_;
};
