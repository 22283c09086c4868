/*
 * Scripts payments from two settings and reports outcomes later from the global queue.
 * submitPayment makes a fresh token, keeps it as the pending one, then either schedules the
 * completion itself or opens a URL back into the application. In the URL case the caller's
 * completion is not used: whoever receives the URL passes it to processPaymentResult, which
 * compares its token with the pending one before reporting. mu_ guards the token and the counter
 * and is released before anything is logged or queued.
 */
#include "platform/payment_service.h"

#include <algorithm>
#include <random>

#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/url_opener.h"

namespace platform {

namespace {

constexpr const char* kResultSetting = "sim.payment.result";
constexpr const char* kDelaySetting = "sim.payment.delaySeconds";

// Builds 32 hex digits from four draws of 32 bits, lowest four bits first, so a draw of 0x1234abcd
// adds "dcba4321". The lock is needed because all callers share one random_device.
std::string newToken() {
    static std::mutex mu;
    static std::random_device device;
    std::lock_guard<std::mutex> lock(mu);
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = device();
        for (int b = 0; b < 8; ++b) token.push_back(hex[(v >> (b * 4)) & 15]);
    }
    return token;
}

nlohmann::json resultFor(const std::string& state, const std::string& token) {
    const char* memo = state == "paid" ? "支付成功" : state == "cancelled" ? "用户中途取消" : "支付失败";
    return {{"state", state}, {"memo", memo}, {"payment", token}};
}

Duration delay() {
    return secondsF(settings().getDouble(kDelaySetting, 1));
}

// Declared, so the settings file's keys are known at start-up.
const SettingDeclaration kResultDeclared{kResultSetting, "returnURL"};
const SettingDeclaration kDelayDeclared{kDelaySetting, 1, {0, 3600}};

}  // namespace

// submitPayment calls this each time because Settings::reset() drops registered defaults. A value
// already present, from the file or from set(), makes contains() true and is left alone.
void registerPaymentSettings() {
    Settings& s = settings();
    if (!s.contains(kResultSetting)) s.registerDefault(kResultSetting, "returnURL");
    if (!s.contains(kDelaySetting)) s.registerDefault(kDelaySetting, 1);
}

PaymentService& PaymentService::defaultService() {
    static PaymentService* service = new PaymentService;
    return *service;
}

void PaymentService::submitPayment(const std::string& orderString, const std::string& scheme, Completion completion) {
    registerPaymentSettings();
    const std::string token = newToken();
    {
        std::lock_guard<std::mutex> lock(mu_);
        pendingToken_ = token;
        ++submitted_;
    }
    // The fallback applies when the stored value is not a string; with nothing stored, the
    // registered default gives "returnURL".
    std::string outcome = settings().getString(kResultSetting, "paid");
    static const char* known[] = {"paid", "cancelled", "failed", "noCompletion", "unwritable", "returnURL"};
    if (std::find(std::begin(known), std::end(known), outcome) == std::end(known)) {
        logWarn("payment: unknown \"" + std::string(kResultSetting) + "\" \"" + outcome + "\"; paying");
        outcome = "paid";
    }
    logInfo("payment: order of " + std::to_string(orderString.size()) + " bytes, outcome " + outcome);
    if (outcome == "noCompletion") return;
    if (outcome == "returnURL") {
        const std::string url = scheme + "://safepay/?payment=" + token +
                                "&result=" + percentEscape(resultFor("paid", token).dump());
        globalQueue().asyncAfter(delay(), [url] { openApplicationWithURL(url); });
        return;
    }
    // The bytes 0xff 0xfe are not valid UTF-8, so dump() with its default error handling throws on
    // this result.
    nlohmann::json result = outcome == "unwritable"
                                ? nlohmann::json{{"state", "paid"}, {"memo", std::string("\xff\xfe", 2)}, {"payment", token}}
                                : resultFor(outcome, token);
    globalQueue().asyncAfter(delay(), [completion = std::move(completion), result = std::move(result)] {
        if (completion) completion(result);
    });
}

void PaymentService::processPaymentResult(const std::string& url, Completion completion) {
    std::string token;
    bool matches = false;
    if (urlQueryValue(url, "payment", &token)) {
        std::lock_guard<std::mutex> lock(mu_);
        // Without the empty check, a URL with an empty payment parameter would match while no
        // payment is pending.
        matches = !pendingToken_.empty() && token == pendingToken_;
    }
    if (!matches) {
        logWarn("payment: a return URL without the pending payment's token is ignored");
        return;
    }
    std::string text;
    nlohmann::json result;
    // With exceptions off, bad text parses to a discarded value; a URL without "result" leaves
    // null. Both are turned into "failed" below, so a URL with the right token still gets a
    // report.
    if (urlQueryValue(url, "result", &text)) result = nlohmann::json::parse(text, nullptr, false);
    if (result.is_discarded() || !result.is_object()) {
        logWarn("payment: the return URL carries no readable result");
        result = resultFor("failed", token);
    }
    globalQueue().async([completion = std::move(completion), result = std::move(result)] {
        if (completion) completion(result);
    });
}

std::string PaymentService::pendingToken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pendingToken_;
}

int PaymentService::submittedCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return submitted_;
}

// Does not recall completions or URLs already queued; such a URL arriving later no longer matches
// a pending token.
void PaymentService::resetForTesting() {
    std::lock_guard<std::mutex> lock(mu_);
    pendingToken_.clear();
    submitted_ = 0;
}

}  // namespace platform
