// AppUpdate: the version value, the cache stamp, the update answer, and the
// update check against the simulated update server and each of its faults,
// on a driven clock.
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "bridge/bundle.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "plugins/app_update.h"
#include "service_plugin_support.h"
#include "sim/servers/update_server.h"

namespace {

using namespace std::chrono_literals;
using sim::servers::UpdateFault;

// a x 1,000,000 + b x 10,000 + c x 100 taken modulo 2^32 as a signed value.
int32_t wrapped(int64_t a, int64_t b, int64_t c) {
    // The sum is formed in 64 bits, where even a saturated part fits, and then cut to its low 32
    // bits. For 3000.0.0 the sum 3,000,000,000 becomes -1,294,967,296. Doing this in 32-bit signed
    // arithmetic would be undefined behaviour.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a * 1000000 + b * 10000 + c * 100)));
}

TEST(AppUpdateVersionValue, WeightedSumOfTheFirstThreeParts) {
    struct Case {
        const char* version;
        int32_t value;
    };
    // Each value is first x 1,000,000 + second x 10,000 + third x 100, so 1.9.9 gives 1,000,000 +
    // 90,000 + 900 = 1,090,900. Since 100 x 10,000 fills a whole first part, 1.100.0 equals 2.0.0.
    // In the signed case 1,000,000 + 20,000 - 300 gives 1,019,700.
    const Case cases[] = {
        {"2.0.0", 2000000},
        {"1.9.9", 1090900},
        {"1.2", 1020000},              // missing parts count 0
        {"1.2.3.4", 1020300},          // parts after the third are ignored
        {"1.100.0", 2000000},          // a part past its weight carries over
        {"", 0},
        {"abc.1.x", 10000},            // a part without a leading number is 0
        {"1..3", 1000300},
        {" 1. +2.\t-3", 1019700},      // blanks and a sign before the digits
        {"1a.2b.3c", 1020300},         // leading digits only
        {"3000.0.0", wrapped(3000, 0, 0)},                  // past 2^31: wraps
        {"99999999999.0.0", wrapped(INT32_MAX, 0, 0)},      // a part saturates first
        {"-99999999999.0.0", wrapped(INT32_MIN, 0, 0)},
        {"2147.483647.99999", wrapped(2147, 483647, 99999)},
    };
    for (const auto& c : cases) EXPECT_EQ(AppUpdate::versionValue(std::string_view(c.version)), c.value) << c.version;
    // The cast picks the pointer overload, for which a missing version counts as 0, the same as
    // empty text.
    EXPECT_EQ(AppUpdate::versionValue(static_cast<const std::string*>(nullptr)), 0);
}

// Takes calendar numbers as people write them and converts them to the offsets of std::tm, which
// counts years from 1900 and months from 0.
std::tm date(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime work out daylight saving itself. A fixed 0 could shift the hour in a zone where
    // summer time applies on that date.
    t.tm_isdst = -1;
    // The week-based year depends on the weekday, which would otherwise stay 0 and make every date
    // look like a Sunday.
    std::mktime(&t);  // fills the weekday
    return t;
}

TEST(AppUpdateStamp, WeekBasedYearAndTwelveHourClock) {
    // The stamp has 17 digits: year, month, day, hour, minute, second and three for milliseconds.
    // The hour runs from 01 to 12, so 09:05:07 and 21:05:07 differ only in their milliseconds, and
    // both midnight and noon are written as 12.
    EXPECT_EQ(formatUpdateStamp(date(2026, 12, 17, 9, 5, 7), 42), "20261217090507042");
    EXPECT_EQ(formatUpdateStamp(date(2026, 12, 17, 21, 5, 7), 999), "20261217090507999");
    EXPECT_EQ(formatUpdateStamp(date(2026, 12, 17, 0, 0, 0), 0), "20261217120000000");
    EXPECT_EQ(formatUpdateStamp(date(2026, 12, 17, 12, 30, 0), 0), "20261217123000000");
    // 2026-12-27 is a Sunday: its week holds 1 January 2027.
    EXPECT_EQ(formatUpdateStamp(date(2026, 12, 31, 13, 0, 0), 5), "20271231010000005");
    // Weeks run from Sunday to Saturday, and the week that holds 1 January counts wholly to the
    // new year. That is why 31 December 2026 is stamped with 2027 above, and why 27 December 2020
    // already belongs to 2021.
    EXPECT_EQ(weekBasedYear(date(2026, 12, 27, 8, 0, 0)), 2027);
    EXPECT_EQ(weekBasedYear(date(2026, 12, 26, 8, 0, 0)), 2026);  // the Saturday before
    EXPECT_EQ(weekBasedYear(date(2021, 1, 1, 8, 0, 0)), 2021);
    EXPECT_EQ(weekBasedYear(date(2020, 12, 27, 8, 0, 0)), 2021);
}

TEST(AppUpdateAnswer, FromTheManifestBody) {
    const std::string link = "http://s.zizar.example/zqappi";
    const nlohmann::json local = "1.9.9";
    struct Case {
        std::optional<std::string> body;
        std::optional<std::string> answer;
    };
    // A newer manifest gives five fields joined by bars: its version, description and URL, then
    // the link and the local version. Anything else gives the local version alone. Newer is judged
    // by the weighted value, so 1.100.0 at 2,000,000 beats 1.9.9 at 1,090,900. A missing field is
    // written as (null) and a JSON null as <null>, while a number such as 5 is written out.
    const Case cases[] = {
        {R"({"version":"2.0.0","description":"新版","url":"http://d/x"})", "2.0.0|新版|http://d/x|" + link + "|1.9.9"},
        {R"({"version":"1.9.9","description":"d","url":"u"})", "1.9.9"},
        {R"({"version":"1.9.8"})", "1.9.9"},
        {R"({"version":"1.100.0"})", "1.100.0|(null)|(null)|" + link + "|1.9.9"},
        {R"({"version":"2","description":5,"url":null})", "2|5|<null>|" + link + "|1.9.9"},
        {R"({"version":99,"description":"d","url":"u"})", "1.9.9"},  // not a text: absent
        {R"([{"version":"2.0.0"}])", "1.9.9"},
        {"version=2.0.0", "1.9.9"},
        {"", "1.9.9"},
        {std::nullopt, "1.9.9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppUpdate::updateAnswer(c.body, local, link), c.answer) << c.body.value_or("<failed>");
    // Without a local version the manifest is compared with 0.
    EXPECT_EQ(AppUpdate::updateAnswer(R"({"version":"0.0.1"})", nullptr, link), "0.0.1|(null)|(null)|" + link + "|(null)");
    // With neither a manifest nor a local version there is nothing to report, so the result is
    // empty rather than the text (null).
    EXPECT_EQ(AppUpdate::updateAnswer(std::nullopt, nullptr, link), std::nullopt);
}

// Points the plugin at a simulated server that it reaches over real HTTP while time runs on the
// driven clock. Each test sets a fault or manifest on the server and then calls check.
class AppUpdateServerTest : public service_test::ServicePluginFixture {
 protected:
    void SetUp() override {
        ServicePluginFixture::SetUp();
        // Restores the bundle's own information, from which the local version 1.0.0 in these tests
        // comes.
        bridge::MainBundle::resetInfoForTesting();
        ASSERT_TRUE(server.start());
        // Set after start has succeeded, so the address belongs to a server that is already
        // listening.
        platform::settings().set(AppUpdate::kServerSetting, server.baseURL());
    }
    void TearDown() override {
        server.stop();
        ServicePluginFixture::TearDown();
    }
    // Answer of one checkAppUpdate, and the virtual seconds it took.
    std::pair<std::string, double> check() {
        // No run is needed after the call: the plugin waits for the server inside it, and the
        // driven clock moves on meanwhile. The difference is therefore the time the whole check
        // took.
        const auto start = clock.now();
        const std::string id = call("AppUpdate", "checkAppUpdate");
        const double took = std::chrono::duration<double>(clock.now() - start).count();
        const auto answers = page.to(id);
        EXPECT_EQ(answers.size(), 1u);
        // Status 1 is expected in every case, so a page cannot recognise a failed check by its
        // status, only by the shorter answer.
        EXPECT_EQ(answers.empty() ? 0 : static_cast<int>(answers[0].result.status()), 1);
        // Gives a marker text when no answer came, so the test fails with a readable message
        // instead of indexing an empty list.
        return {answers.empty() ? "<none>" : answers[0].text(), took};
    }
    std::string full() const {
        return "1.1.0|修复已知问题，提升读卡速度|" + server.baseURL() + "/DownloadFiles/download.html|http://s.zizar.example/zqappi|1.0.0";
    }

    sim::servers::UpdateServer server;
};

TEST_F(AppUpdateServerTest, NewerManifestGivesTheFullAnswerAndTheRequestCarriesTheStamp) {
    EXPECT_EQ(check().first, full());
    const auto lines = server.requestLines();
    ASSERT_EQ(lines.size(), 1u);
    // The 17 digits are the stamp of formatUpdateStamp. It changes with the time of the call, so
    // only its shape is checked.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(GET /DownloadFiles/zizar-version-ios\.json\?time=\d{17} HTTP/1\.1)")))
        << lines[0];
    EXPECT_TRUE(server.http().violations().empty());
    // Shows that the server does notice a wrong request: this one has a one-digit stamp and no
    // headers set, and is recorded as a violation. The zero counted before it would otherwise
    // prove little.
    platform::HttpRequest bare;
    bare.url = server.baseURL() + "/DownloadFiles/zizar-version-ios.json?time=1";
    platform::sendSynchronousRequest(bare);
    EXPECT_EQ(server.http().violations().size(), 1u);
    // An equal version is not newer, so the answer shrinks to the local version.
    server.setManifest("1.0.0", "same", "u");
    EXPECT_EQ(check().first, "1.0.0");
}

TEST_F(AppUpdateServerTest, EachServerFaultAnswersTheLocalVersionAlone) {
    struct Case {
        UpdateFault fault;
        const char* name;
    };
    const Case cases[] = {
        {UpdateFault::Refuse, "refuse"},
        {UpdateFault::CloseMidBody, "close mid-body"},
        {UpdateFault::ErrorHtml, "error status with HTML"},
        {UpdateFault::NotJson, "not JSON"},
        {UpdateFault::JsonArray, "JSON array"},
        {UpdateFault::VersionNotText, "version not a text"},
        {UpdateFault::Oversize, "past the body bound"},
    };
    // Sets the body bound that the oversize case runs past.
    platform::settings().set(platform::kHttpMaxBodySetting, 65536);
    for (const auto& c : cases) {
        server.setFault(c.fault);
        const auto [answer, took] = check();
        EXPECT_EQ(answer, "1.0.0") << c.name;
        // Well before the time-out (a busy machine may let the driven clock run a few seconds on).
        EXPECT_LT(took, 30) << c.name;
    }
}

TEST_F(AppUpdateServerTest, ErrorStatusWithAManifestBodyIsReadAsTheManifest) {
    // The HTTP status plays no part in the decision: a body that parses as a manifest is used even
    // under an error status. An error page in HTML fails only because it is not JSON.
    server.setFault(UpdateFault::ErrorJson);
    EXPECT_EQ(check().first, full());
}

TEST_F(AppUpdateServerTest, SilentOrDrippingServerEndsAtTheSixtySecondTimeOut) {
    server.setFault(UpdateFault::Silence);
    auto [answer, took] = check();
    EXPECT_EQ(answer, "1.0.0");
    // The clock is virtual, so sixty seconds pass without a real wait and can be checked to a
    // hundredth.
    EXPECT_NEAR(took, 60.0, 0.01);

    server.setFault(UpdateFault::Drip);  // one byte a second: the manifest needs over two minutes
    // Dripping bytes keep the connection busy, yet the check ends at the same moment. The limit
    // covers the whole request and is not restarted by each byte received.
    std::tie(answer, took) = check();
    EXPECT_EQ(answer, "1.0.0");
    EXPECT_NEAR(took, 60.0, 0.01);
}

TEST_F(AppUpdateServerTest, GoUpdateOpensTheDownloadPageThenAnswers) {
    const std::string id = call("AppUpdate", "goUpdate");
    EXPECT_EQ(opened, std::vector<std::string>{server.baseURL() + "/DownloadFiles/download.html"});
    ASSERT_EQ(page.to(id).size(), 1u);
    EXPECT_EQ(page.to(id)[0].text(), "goUpdate");
    const std::string version = call("AppUpdate", "getThisVersion");
    EXPECT_EQ(page.to(version).at(0).text(), "1.0.0");
    // Neither action contacts the server: goUpdate hands the page's address to the system, and
    // getThisVersion reads the local version.
    EXPECT_TRUE(server.requestLines().empty());
}

TEST(UpdateServerSettings, WrongTypedOrUnknownValuesWarnAndKeepTheDefaults) {
    // This test has no fixture, and the settings are shared by the whole process, so it resets
    // them here and again at its end.
    platform::settings().reset();
    platform::CapturingLogSink log(platform::LogLevel::Warn);
    platform::settings().set("sim.updateServer.version", "2.0.0");
    platform::settings().set("sim.updateServer.fault", "drip");
    platform::settings().set("sim.updateServer.dripSeconds", 0.5);
    auto c = sim::servers::updateServerConfigFromSettings();
    EXPECT_EQ(c.version, "2.0.0");
    EXPECT_EQ(c.fault, UpdateFault::Drip);
    EXPECT_EQ(c.dripSeconds, 0.5);
    // Usable values, including a fraction of a second, cause no warning.
    EXPECT_TRUE(log.lines().empty());

    platform::settings().set("sim.updateServer.version", 2);
    platform::settings().set("sim.updateServer.fault", "sometimes");
    platform::settings().set("sim.updateServer.port", 70000);
    // Text is refused even when it spells a number. The default is 500 as well, so the value
    // checked below looks the same either way and only the warning shows the refusal.
    platform::settings().set("sim.updateServer.errorStatus", "500");
    c = sim::servers::updateServerConfigFromSettings();
    const sim::servers::UpdateServerConfig defaults;
    EXPECT_EQ(c.version, defaults.version);
    EXPECT_EQ(c.fault, UpdateFault::None);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.errorStatus, 500);
    // One warning for each value it cannot use, in the start-up settings
    // check's wording for a value of the wrong type or out of range, so that
    // the check, reading the same value in the file, adds none.
    ASSERT_EQ(log.lines().size(), 4u);
    // Joined into one text so that the search for each key does not depend on the order of the
    // warnings.
    std::string all;
    for (const auto& line : log.lines()) all += line + "\n";
    for (const char* key : {"version", "fault", "port", "errorStatus"})
        EXPECT_NE(all.find(std::string("\"sim.updateServer.") + key + "\""), std::string::npos) << all;
    EXPECT_NE(all.find("settings: \"sim.updateServer.port\" is 70000, not a whole number from 0 to 65535; 0 is used "
                       "instead"),
              std::string::npos)
        << all;
    (void)sim::servers::updateServerConfigFromSettings();
    EXPECT_EQ(log.lines().size(), 4u) << "read again: nothing new";
    platform::settings().reset();
}

}  // namespace
