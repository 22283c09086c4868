/*
 * Passes the page's order text to the payment service and sends the outcome back as JSON text.
 * payment records the callback id and the delegate, then checks the argument and submits on the
 * worker; onOpenURL feeds a returning URL to the same service. Both use answerLatest for the
 * reply. Plugin, worker and completions share a State under its mutex, and a null delegate there
 * means that no one is left to answer.
 */
#include "plugins/payment_plugin.h"

#include <openssl/evp.h>

#include <cmath>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/payment_service.h"
#include "platform/url_opener.h"

ZIZAR_BRIDGE_PLUGIN(PaymentPlugin, {"payment", &PaymentPlugin::payment})

namespace {

// Walks arrays and objects to any depth. Without this check dump would quietly write null for a
// NaN or an infinity.
bool finiteEverywhere(const nlohmann::json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& v : j)
            if (!finiteEverywhere(v)) return false;
    return true;
}

// The completion of both reports: the result text to the latest payment call.
platform::PaymentService::Completion answerLatest(std::weak_ptr<PaymentPlugin::State> weak) {
    // The weak pointer keeps a pending completion from holding the State alive.
    return [weak](const nlohmann::json& result) {
        const std::shared_ptr<PaymentPlugin::State> state = weak.lock();
        if (!state) return;
        const std::optional<std::string> text = PaymentPlugin::paymentResultText(result);
        // Held until the result is sent: the destructor needs the same mutex to clear the
        // delegate, so the delegate cannot be cleared between the test and its use.
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->delegate == nullptr) return;
        // The id is read now, not when the payment was submitted, so a newer call that came in
        // between gets this answer. A result that cannot be written still answers OK, without a
        // message.
        state->delegate->sendResult(text ? bridge::BridgeResult::ok(*text) : bridge::BridgeResult::ok(),
                                    state->currentCallbackId);
    };
}

}  // namespace

PaymentPlugin::PaymentPlugin() : state_(std::make_shared<State>()) {}

// Queued work may still hold the State after this, so clearing the delegate is what tells it to
// stop.
PaymentPlugin::~PaymentPlugin() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->delegate = nullptr;
}

std::string PaymentPlugin::currentCallbackId() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->currentCallbackId;
}

std::string PaymentPlugin::alipayScheme() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->alipayScheme;
}

std::optional<std::string> PaymentPlugin::paymentResultText(const nlohmann::json& result) {
    if (!finiteEverywhere(result)) {
        platform::logError("PaymentPlugin: the payment result cannot be written as JSON (a number that is not finite)");
        return std::nullopt;
    }
    // dump throws when a text in the result is not valid UTF-8.
    try {
        return result.dump(2);
    } catch (const nlohmann::json::exception& e) {
        platform::logError(std::string("PaymentPlugin: the payment result cannot be written as JSON: ") + e.what());
        return std::nullopt;
    }
}

void PaymentPlugin::payment(const bridge::BridgeCommand& command) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // Set before the work is queued, so a completion finds both the id and the delegate.
        state_->currentCallbackId = command.callbackId();
        state_->delegate = commandDelegate();
    }
    const std::shared_ptr<State> state = state_;
    const nlohmann::json argument = command.argument(0) ? *command.argument(0) : nlohmann::json();
    const bool present = command.argument(0) != nullptr;
    const std::string callbackId = command.callbackId();
    // Captures the State and copies of the arguments, not the plugin, which may be gone when this
    // runs.
    commandDelegate()->runOnWorker([state, argument, present, callbackId] {
        std::unique_lock<std::mutex> lock(state->mu);
        bridge::BridgeDelegate* delegate = state->delegate;
        if (delegate == nullptr) return;
        // A bad argument answers and starts no payment.
        if (!present || !argument.is_object()) {
            // A refusal goes to this call's own id, even if a newer call has already replaced the
            // stored one.
            delegate->sendResult(bridge::BridgeResult::error(kBadArgumentText), callbackId);
            return;
        }
        auto payInfo = argument.find("pay_info");
        if (payInfo == argument.end() || !payInfo->is_string()) {
            delegate->sendResult(bridge::BridgeResult::error(kBadPayInfoText), callbackId);
            return;
        }
        // Read anew for each payment, and copied to a local for use after the unlock.
        state->alipayScheme = delegate->settings().getString("alipay");
        const std::string scheme = state->alipayScheme;
        // Released before the service is called: the completion takes this mutex, so one that ran
        // inside submitPayment would block for good.
        lock.unlock();
        platform::PaymentService::defaultService().submitPayment(payInfo->get<std::string>(), scheme,
                                                                 answerLatest(state));
    });
}

void PaymentPlugin::onOpenURL(const platform::Notification& notification) {
    // The pointer form of any_cast gives null for another type instead of throwing.
    const std::string* url = std::any_cast<std::string>(&notification.object);
    if (url == nullptr || platform::urlHost(*url) != "safepay") return;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // A return URL may come before any payment call has set the delegate; one already set is
        // kept.
        if (state_->delegate == nullptr) state_->delegate = commandDelegate();
    }
    platform::PaymentService::defaultService().processPaymentResult(*url, answerLatest(state_));
}

// The comparison is exact, so a sign in lower-case digits does not match. A digest that cannot be
// computed counts as no match.
bool PaymentPlugin::isSameSignatureWithSign(const std::string& text, const std::string& sign) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return false;
    static const char* hex = "0123456789ABCDEF";
    std::string upper;
    for (unsigned int i = 0; i < length; ++i) {
        upper.push_back(hex[digest[i] >> 4]);
        upper.push_back(hex[digest[i] & 15]);
    }
    return upper == sign;
}
