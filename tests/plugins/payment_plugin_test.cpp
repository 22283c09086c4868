// PaymentPlugin against the payment SDK stand-in: argument checks, each
// scripted result, the return through the application's URL, forged return
// URLs, and the latest call taking a late result.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/log.h"
#include "platform/payment_service.h"
#include "plugins/payment_plugin.h"
#include "service_plugin_support.h"

namespace {

using namespace std::chrono_literals;

// Each test chooses the SDK's behaviour through script, submits with pay and then moves the clock.
// A result comes back either directly or as a return URL, and is answered on the plugin's current
// callback.
class PaymentPluginTest : public service_test::ServicePluginFixture {
 protected:
    void SetUp() override {
        ServicePluginFixture::SetUp();
        // The service is one shared object, so submissions and tokens from an earlier test must be
        // cleared.
        platform::PaymentService::defaultService().resetForTesting();
    }
    void script(const std::string& result) { platform::settings().set("sim.payment.result", result); }
    // The nested braces make an array holding one object. With a pair fewer, the key and its value
    // would become two plain strings in the array.
    std::string pay(nlohmann::json args = nlohmann::json::array({{{"pay_info", "order_no=1&amount=5.00"}}})) {
        return call("PaymentPlugin", "payment", std::move(args));
    }
    static nlohmann::json parsed(const service_test::Received& r) { return nlohmann::json::parse(r.text()); }
};

TEST_F(PaymentPluginTest, ArgumentErrorsAnswerAndStartNoPayment) {
    struct Case {
        const char* args;
        const char* answer;
    };
    // The two messages separate two checks. A first argument that is missing or not an object
    // fails the format check, and an object whose pay_info is missing or not text fails the
    // second.
    const Case cases[] = {
        {"[]", "参数格式错误"},
        {"[null]", "参数格式错误"},
        {"[\"pay_info=1\"]", "参数格式错误"},
        {"[5]", "参数格式错误"},
        {"[[\"pay_info\"]]", "参数格式错误"},
        {"[{}]", "pay_info参数错误"},
        {"[{\"pay_info\":null}]", "pay_info参数错误"},
        {"[{\"pay_info\":5}]", "pay_info参数错误"},
        {"[{\"payinfo\":\"x\"}]", "pay_info参数错误"},
    };
    for (const auto& c : cases) {
        const std::string id = pay(nlohmann::json::parse(c.args));
        run(100ms);
        const auto answers = page.to(id);
        ASSERT_EQ(answers.size(), 1u) << c.args;
        EXPECT_EQ(answers[0].result.status(), bridge::BridgeStatus::Error);
        EXPECT_EQ(answers[0].text(), c.answer) << c.args;
    }
    // Waits well past the one-second delay of a scripted result, so a payment submitted by mistake
    // would show up in the two counts below.
    run(5s);
    EXPECT_EQ(platform::PaymentService::defaultService().submittedCount(), 0);
    EXPECT_EQ(page.received.size(), std::size(cases));
}

TEST_F(PaymentPluginTest, EachScriptedResultIsAnsweredAfterTheDelay) {
    struct Case {
        const char* result;
        const char* state;  // nullptr: answered without a message
    };
    // A result that cannot be written as JSON still ends the call with an OK status, only without
    // a message, so the page is not left waiting.
    const Case cases[] = {{"paid", "paid"}, {"cancelled", "cancelled"}, {"failed", "failed"}, {"unwritable", nullptr}};
    for (const auto& c : cases) {
        script(c.result);
        const auto start = clock.now();
        const std::string id = pay();
        run(3s);
        const auto answers = page.to(id);
        ASSERT_EQ(answers.size(), 1u) << c.result;
        EXPECT_EQ(answers[0].result.status(), bridge::BridgeStatus::OK);
        // The arrival time is virtual and taken when the answer was received, so the three-second
        // run does not blur it.
        EXPECT_NEAR(std::chrono::duration<double>(answers[0].at - start).count(), 1.0, 0.01) << c.result;
        if (c.state == nullptr) {
            EXPECT_FALSE(answers[0].result.message().has_value());
        } else {
            EXPECT_NE(answers[0].text().find("\n  \""), std::string::npos) << "pretty-printed";
            EXPECT_EQ(parsed(answers[0])["state"], c.state);
        }
    }
}

TEST_F(PaymentPluginTest, NoCompletionLeavesTheCallUnanswered) {
    script("noCompletion");
    const std::string id = pay();
    run(60s);
    EXPECT_TRUE(page.to(id).empty());
    // The plugin has no time-out of its own within this minute, so the call remains open for a
    // later return URL.
    EXPECT_TRUE(controller->isCallbackPending(id));
}

TEST_F(PaymentPluginTest, PaidThroughTheReturnURLOfTheApplicationsScheme) {
    script("returnURL");
    const std::string id = pay();
    run(3s);
    const auto answers = page.to(id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(parsed(answers[0])["state"], "paid");
    // The token can still be read after the answer, and the result carries it too, which ties the
    // two together.
    EXPECT_EQ(parsed(answers[0])["payment"], platform::PaymentService::defaultService().pendingToken());
    // The local variable hides the fixture's function of the same name, so the call has to go
    // through this.
    auto* plugin = this->plugin<PaymentPlugin>("PaymentPlugin");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->alipayScheme(), "zizaralipay");
}

TEST_F(PaymentPluginTest, ReturnURLsWithoutThePendingTokenOrOfAnotherHostAnswerNothing) {
    script("noCompletion");
    const std::string id = pay();
    run(100ms);
    const std::string token = platform::PaymentService::defaultService().pendingToken();
    ASSERT_FALSE(token.empty());
    // Decodes to {"state":"paid"}, so each URL below that carries it would be answered as paid if
    // its other parts were accepted.
    const std::string result = "&result=%7B%22state%22%3A%22paid%22%7D";
    platform::CapturingLogSink log(platform::LogLevel::Warn);
    // Every URL lacks one requirement: the token is absent, wrong or empty, the host is another
    // one, or there is no host at all because the slashes are missing. The last two carry the
    // right token, which shows that the token alone is not enough.
    for (const std::string& url : {
             std::string("zizaralipay://safepay/?result=%7B%22state%22%3A%22paid%22%7D"),  // forged: no token
             "zizaralipay://safepay/?payment=0000" + result,                            // another payment's
             "zizaralipay://safepay/?payment=" + result,
             "zizaralipay://elsewhere/?payment=" + token + result,                       // another host
             "zizaralipay:safepay?payment=" + token + result,
         }) {
        openApplication(url);
        run(1s);
    }
    EXPECT_TRUE(page.to(id).empty());
    EXPECT_TRUE(log.contains("without the pending payment's token"));

    // The pending payment's own return URL answers, and still does for its second report.
    openApplication("zizaralipay://safepay/?payment=" + token + "&result=%7B%22state%22%3A%22cancelled%22%7D");
    run(1s);
    ASSERT_EQ(page.to(id).size(), 1u);
    EXPECT_EQ(parsed(page.to(id)[0])["state"], "cancelled");
    // Calls the service directly, since the page's callback has already been used. The token stays
    // valid after a report, so both calls reach their handler, and a URL without a result is
    // reported as failed.
    std::atomic<int> reports{0};
    for (int i = 0; i < 2; ++i)
        platform::PaymentService::defaultService().processPaymentResult(
            "zizaralipay://safepay/?payment=" + token, [&](const nlohmann::json& r) {
                EXPECT_EQ(r["state"], "failed");  // no readable result in the URL
                ++reports;
            });
    run(1s);
    EXPECT_EQ(reports, 2);
}

TEST_F(PaymentPluginTest, ALateResultAnswersTheNewerCall) {
    script("paid");
    const std::string first = pay();
    // The first result is due one second after its call, so the second call is made while it is
    // still on its way.
    run(500ms);
    script("noCompletion");
    const std::string second = pay();
    run(3s);
    // The plugin keeps a single callback id, which the second call overwrites. The second payment
    // never completes by itself, so the paid state seen below can only be the first payment's
    // result, and the first call stays unanswered.
    EXPECT_TRUE(page.to(first).empty());
    ASSERT_EQ(page.to(second).size(), 1u);
    EXPECT_EQ(parsed(page.to(second)[0])["state"], "paid");
    EXPECT_EQ(plugin<PaymentPlugin>("PaymentPlugin")->currentCallbackId(), second);
}

TEST_F(PaymentPluginTest, CompletionAfterThePluginIsGoneAnswersNoOne) {
    script("paid");
    pay();
    run(100ms);
    // Destroys the plugin while its payment is under way. The result falls due afterwards and must
    // not reach the destroyed object.
    controller.reset();
    run(3s);
    EXPECT_TRUE(page.received.empty());
    // Puts a controller back, so the fixture does not end the test with an empty pointer.
    controller = std::make_unique<bridge::WebShellController>();
}

TEST(PaymentPluginHelpers, SignatureAndResultText) {
    // The signature is the MD5 digest in capital hexadecimal letters. The comparison respects
    // case, so the same digest in small letters is refused on the next line.
    EXPECT_TRUE(PaymentPlugin::isSameSignatureWithSign("abc", "900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_FALSE(PaymentPlugin::isSameSignatureWithSign("abc", "900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_FALSE(PaymentPlugin::isSameSignatureWithSign("abd", "900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_TRUE(PaymentPlugin::isSameSignatureWithSign("", "D41D8CD98F00B204E9800998ECF8427E"));
    EXPECT_EQ(PaymentPlugin::paymentResultText({{"a", 1}}), "{\n  \"a\": 1\n}");
    // The byte FF never occurs in UTF-8, so the text cannot be written as JSON. The result is
    // empty and no exception reaches the caller.
    EXPECT_EQ(PaymentPlugin::paymentResultText({{"a", std::string("\xff")}}), std::nullopt);
    // JSON has no form for NaN. It is found even inside an array, and the whole result is refused
    // rather than written with a null in its place.
    EXPECT_EQ(PaymentPlugin::paymentResultText({{"a", {1.0, std::nan("")}}}), std::nullopt);
}

}  // namespace
