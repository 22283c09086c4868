// OutAppBrowser, UMeng and HsReader: what opens, what is recorded, and the
// answers with the bridge's "%@" form of any argument.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/analytics.h"
#include "platform/paths.h"
#include "plugins/out_app_browser.h"
#include "service_plugin_support.h"

namespace {

using namespace std::chrono_literals;

// Gives every test its own data directory and a freshly started analytics service, so recorded()
// sees only the events of that test.
class BrowserAnalyticsTest : public service_test::ServicePluginFixture {
 protected:
    void SetUp() override {
        ServicePluginFixture::SetUp();
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // constant.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-plugins-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        // Set before analytics starts, so the service never begins with another test's directory.
        platform::setDataDirectory(dir);
        platform::AnalyticsService::resetForTesting();
        platform::AnalyticsService::startAnalytics("7c1d93ab0e2f4a6b8d5c0e13", 1, "Web");
    }
    void TearDown() override {
        ServicePluginFixture::TearDown();
        // The service is reset before its directory is removed. The removal uses the error-code
        // form, so a failure to delete does not throw out of the teardown.
        platform::AnalyticsService::resetForTesting();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The answer text of one call, which must come during the call.
    std::string answer(const std::string& service, const std::string& action, nlohmann::json args) {
        // Time is not advanced between the call and the look-up, so an answer that came only later
        // would count as missing.
        const std::string id = call(service, action, std::move(args));
        const auto answers = page.to(id);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? "<none>" : answers[0].text();
    }
    std::vector<nlohmann::json> recorded() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(platform::AnalyticsService::eventFile());
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            // The file holds one JSON object per line. Lines for other kinds of event are skipped,
            // so the tests count only what record wrote.
            if (j["event"] == "record") out.push_back(j);
        }
        return out;
    }
    std::filesystem::path dir;
};

TEST_F(BrowserAnalyticsTest, OpenOpensURLsOnlyAndAlwaysAnswers) {
    struct Case {
        const char* args;
        const char* answer;
        bool opens;
    };
    // Every argument is answered with the same greeting followed by its text form, whether or not
    // something opened, so the answer does not tell the page that a URL was launched. Opening
    // needs text with a scheme: the host without https is only echoed. JSON null reads <null> and
    // a missing argument (null).
    const Case cases[] = {
        {R"(["https://help.zizar.example/chat?q=1"])", "打开在线客服: https://help.zizar.example/chat?q=1", true},
        {R"(["mailto:service@zizar.example"])", "打开在线客服: mailto:service@zizar.example", true},
        {R"(["tel:10000"])", "打开在线客服: tel:10000", true},
        {R"(["help.zizar.example/chat"])", "打开在线客服: help.zizar.example/chat", false},
        {R"(["在线客服"])", "打开在线客服: 在线客服", false},
        {R"([""])", "打开在线客服: ", false},
        {R"([5])", "打开在线客服: 5", false},
        {R"([null])", "打开在线客服: <null>", false},
        {R"([{"url":"https://x"}])", "打开在线客服: {\"url\":\"https://x\"}", false},
        {R"([])", "打开在线客服: (null)", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(answer("OutAppBrowser", "open", nlohmann::json::parse(c.args)), c.answer);
        if (c.opens) expected.push_back(nlohmann::json::parse(c.args)[0]);
    }
    // Compares the complete list, so both an unwanted opening and a change of order would fail.
    EXPECT_EQ(opened, expected);
}

TEST_F(BrowserAnalyticsTest, RecordWritesTheEventAndAnswersAtOnce) {
    EXPECT_EQ(answer("UMeng", "record", {"open_card", "channel", "page"}), "record, open_card");
    EXPECT_EQ(answer("UMeng", "record", {"no_value", "channel"}), "record, no_value");
    // A null key drops the attribute but not the event, which is recorded with an empty attribute
    // object. A key without a value ends the same way.
    EXPECT_EQ(answer("UMeng", "record", {"null_key", nullptr, "v"}), "record, null_key");
    EXPECT_EQ(answer("UMeng", "record", {"numbers", 7, 1.5}), "record, numbers");
    EXPECT_EQ(answer("UMeng", "record", {"only_id"}), "record, only_id");
    // An id that is not text is answered like the others but not recorded. The last three calls
    // therefore leave nothing in the file, and eight calls give five events.
    EXPECT_EQ(answer("UMeng", "record", nlohmann::json::parse("[5, \"k\", \"v\"]")), "record, 5");
    EXPECT_EQ(answer("UMeng", "record", nlohmann::json::parse("[null]")), "record, <null>");
    EXPECT_EQ(answer("UMeng", "record", nlohmann::json::array()), "record, (null)");
    const auto events = recorded();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0]["id"], "open_card");
    EXPECT_EQ(events[0]["attributes"], nlohmann::json({{"channel", "page"}}));
    EXPECT_EQ(events[1]["attributes"], nlohmann::json::object());
    EXPECT_EQ(events[2]["attributes"], nlohmann::json::object());
    // Numbers used as key and value are stored as text.
    EXPECT_EQ(events[3]["attributes"], nlohmann::json({{"7", "1.5"}}));
    EXPECT_EQ(events[4]["id"], "only_id");
}

TEST_F(BrowserAnalyticsTest, HsReaderGreetsWithAnyArgument) {
    EXPECT_EQ(answer("HsReader", "goRead", {"zizar"}), "Hello, zizar");
    // The greeting uses the same text forms as the browser's answer. A boolean reads as 1, and an
    // array appears as compact JSON.
    EXPECT_EQ(answer("HsReader", "goRead", nlohmann::json::parse("[12.5]")), "Hello, 12.5");
    EXPECT_EQ(answer("HsReader", "goRead", nlohmann::json::parse("[true]")), "Hello, 1");
    EXPECT_EQ(answer("HsReader", "goRead", nlohmann::json::parse("[null]")), "Hello, <null>");
    EXPECT_EQ(answer("HsReader", "goRead", nlohmann::json::parse("[[1,2]]")), "Hello, [1,2]");
    EXPECT_EQ(answer("HsReader", "goRead", nlohmann::json::array()), "Hello, (null)");
}

TEST_F(BrowserAnalyticsTest, EmptyActionsNeverAnswer) {
    std::vector<std::string> ids;
    for (const auto& [service, action] : std::vector<std::pair<std::string, std::string>>{
             {"OutAppBrowser", "greet"}, {"UMeng", "greet"}, {"UMeng", "recordWithDuration"}, {"UMeng", "setDebug"},
             {"UMeng", "goResume"}, {"UMeng", "goPause"}, {"HsReader", "greet"}})
        ids.push_back(call(service, action, {"x"}));
    // Ten seconds pass to rule out a late answer as well as an immediate one.
    run(10s);
    EXPECT_TRUE(page.received.empty());
    // The callbacks stay open, so a page must not wait for these actions. recordWithDuration also
    // leaves no event behind, as the next check shows.
    for (const auto& id : ids) EXPECT_TRUE(controller->isCallbackPending(id)) << id;
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
