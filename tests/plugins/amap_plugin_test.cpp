// AMapPlugin against the location and place-search stand-ins on a driven
// clock: configure's settings, fixes turned into events and the start answer,
// the distance filter, search faults, replaced trackers, and the event script.
#include <gtest/gtest.h>

#include "bridge/document_event.h"
#include "platform/location.h"
#include "platform/log.h"
#include "plugins/amap_plugin.h"
#include "service_plugin_support.h"

namespace {

using namespace std::chrono_literals;

// Passed to configure wherever a test goes on to start the tracker. Its long, distinctive text
// also lets the log search in the first test look for it without chance matches.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The object of a "zizar.fireDocumentEvent(name,object)" script.
nlohmann::json eventObject(const std::string& script) {
    // The script must begin with this prefix, as rfind with position 0 matches only at the start,
    // and end with a closing bracket. Cutting both off leaves the object's JSON text, and the
    // parse throws, failing the test, if something other than one JSON value is left.
    const std::string prefix = "zizar.fireDocumentEvent(\"AMap.updateLocation\",";
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_EQ(script.back(), ')');
    return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
}

// Builds one entry for the "sim.location.fixes" setting. Province, city and township are the same
// in every entry, so a test tells its fixes apart by position and district. The event's address
// joins the four parts in the order province, city, district, township.
nlohmann::json fix(double lat, double lon, double after, const char* district) {
    return {{"latitude", lat}, {"longitude", lon}, {"afterSeconds", after}, {"province", "示例省"},
            {"city", "模拟市"}, {"district", district}, {"township", "样板街道"}};
}

// Runs the plugin through its usual order of calls, configure before start, and keeps both
// callback ids so that a test can look up either answer later. A second configureAndStart
// overwrites the ids, so answers to the earlier pair must be checked before it.
class AMapPluginTest : public service_test::ServicePluginFixture {
 protected:
    // The two short runs let each call finish on virtual time but end before the first default fix
    // is due, so a test regains control while start is still unanswered. The filter is a distance
    // in metres, and 0 lets every fix through.
    void configureAndStart(nlohmann::json filter = 0) {
        configureId = call("AMapPlugin", "configure", {kKey, filter});
        run(100ms);
        startId = call("AMapPlugin", "start");
        run(100ms);
    }
    std::string configureId, startId;
};

TEST_F(AMapPluginTest, ConfigureSetsUpTheTrackerAndAnswersWithoutMessage) {
    // Captures from the Debug level upwards and is created before the first configure, so the key
    // search at the end covers the whole test.
    platform::CapturingLogSink log(platform::LogLevel::Debug);
    struct Case {
        nlohmann::json args;
        double filter;
    };
    // The filter becomes a whole number, so 12.9 gives 12, and text holding a number is accepted,
    // so "75" gives 75. Text without a number, null and a missing argument all give 0, and an
    // empty argument list, which lacks the key as well, still sets up a tracker.
    const Case cases[] = {
        {nlohmann::json::parse(R"(["k", 50])"), 50},
        {nlohmann::json::parse(R"(["k", 12.9])"), 12},
        {nlohmann::json::parse(R"(["k", "75"])"), 75},
        {nlohmann::json::parse(R"(["k", "far"])"), 0},
        {nlohmann::json::parse(R"(["k", null])"), 0},
        {nlohmann::json::parse(R"(["k"])"), 0},
        {nlohmann::json::parse(R"([])"), 0},
    };
    for (const auto& c : cases) {
        const std::string id = call("AMapPlugin", "configure", c.args);
        run(100ms);
        // Stops the test here if the answer is missing, because the next lines index the list.
        ASSERT_EQ(page.to(id).size(), 1u) << c.args.dump();
        EXPECT_EQ(page.to(id)[0].result.status(), bridge::BridgeStatus::OK);
        EXPECT_FALSE(page.to(id)[0].result.message().has_value());
        // Fetched again for each case, because configure installs a new tracker and a pointer from
        // an earlier round would not show the new settings.
        auto tracker = plugin<AMapPlugin>("AMapPlugin")->locationManager();
        ASSERT_TRUE(tracker);
        EXPECT_EQ(tracker->distanceFilter(), c.filter) << c.args.dump();
        EXPECT_EQ(tracker->desiredAccuracy(), 100);
        EXPECT_FALSE(tracker->pausesLocationUpdatesAutomatically());
        EXPECT_TRUE(tracker->allowsBackgroundLocationUpdates());
    }
    // Goes once through configure, start, fixes and searches with the long key, so that the log
    // lines of all these steps are there to be searched.
    configureAndStart();
    run(5s);
    EXPECT_TRUE(platform::PositionService::hasApiKey());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(AMapPluginTest, TwoFixesFireTwoEventsAndTheFirstAnswersStart) {
    configureAndStart();
    // Start has been called but no fix has arrived: its answer waits for the first located
    // address.
    EXPECT_TRUE(page.to(startId).empty());
    run(5s);
    const auto scripts = page.scripts();
    ASSERT_EQ(scripts.size(), 2u);
    // Compared as whole text to pin the order of the keys as well as their values: latitude,
    // longitude, address, city. Parsing the script first would lose that order.
    EXPECT_EQ(scripts[0],
              "zizar.fireDocumentEvent(\"AMap.updateLocation\",{\"latitude\":39.9087,\"longitude\":116.3975,"
              "\"address\":\"示例省模拟市演示区样板街道\",\"city\":\"模拟市\"})");
    const auto second = eventObject(scripts[1]);
    // Compares the written digits. A float merely widened to double would be written with a long
    // tail of further digits and fail here.
    EXPECT_EQ(second["latitude"].dump(), "39.9187");
    EXPECT_EQ(second["address"], "示例省模拟市测试区北苑街道");
    // One answer reaches the page (no keep-callback), after the first event.
    const auto answers = page.to(startId);
    ASSERT_EQ(answers.size(), 1u);
    // The start answer carries the same object as the first event, so the page may use either.
    EXPECT_EQ(*answers[0].result.message(), eventObject(scripts[0]));
    // Entry 0 is configure's answer. The event, which has no callback id, comes next and start's
    // answer follows it, so a page sees the event before its start callback runs.
    EXPECT_EQ(page.received[1].callbackId, "");
    EXPECT_EQ(page.received[2].callbackId, startId);

    const auto requests = plugin<AMapPlugin>("AMapPlugin")->searchAPI()->requests();
    // Each fix leads to one address search, made at that fix's own position.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].radius, 10000);
    EXPECT_TRUE(requests[0].requireExtension);
    EXPECT_DOUBLE_EQ(requests[1].location.latitude, 39.9187);
}

TEST_F(AMapPluginTest, TheDistanceFilterDropsFixesTooCloseToTheLastOne) {
    // One degree of latitude is about 111 km, so 0.0004 degrees is about 44 m and falls under the
    // 100 m filter, while 30.01 lies about 1.1 km from the first fix and passes.
    platform::settings().set("sim.location.fixes",
                             {fix(30.0, 120.0, 1, "一区"), fix(30.0004, 120.0, 2, "二区"), fix(30.01, 120.0, 3, "三区")});
    configureAndStart(100);  // the second fix is about 44 m from the first
    run(5s);
    const auto scripts = page.scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(eventObject(scripts[0])["address"], "示例省模拟市一区样板街道");
    // The second event belongs to the third fix. The dropped fix leaves no event behind, not even
    // a late one.
    EXPECT_EQ(eventObject(scripts[1])["address"], "示例省模拟市三区样板街道");
}

// Coordinates are written in single precision: digits past what a float
// holds are gone from the event and from the start answer alike.
TEST_F(AMapPluginTest, CoordinatesAreWrittenInSinglePrecision) {
    struct Case {
        double latitude, longitude;
        const char* written;  // the event's coordinates as written
    };
    // The expected text is the shortest decimal that reads back to the same float. For 39.90871234
    // seven digits are enough, giving 39.90871, while 116.39754321 needs nine and becomes
    // 116.397545, whose last digits differ from the input.
    const Case cases[] = {
        {39.90871234, 116.39754321, R"("latitude":39.90871,"longitude":116.397545)"},
        {-33.8688197, 151.2092955, R"("latitude":-33.86882,"longitude":151.20929)"},
    };
    nlohmann::json fixes = nlohmann::json::array();
    // Fixes are due one second apart in the order of the table, so script i belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        fixes.push_back(fix(cases[i].latitude, cases[i].longitude, double(i + 1), "一区"));
    platform::settings().set("sim.location.fixes", fixes);
    configureAndStart();
    run(5s);
    const auto scripts = page.scripts();
    ASSERT_EQ(scripts.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(scripts[i], std::string("zizar.fireDocumentEvent(\"AMap.updateLocation\",{") + cases[i].written +
                                  ",\"address\":\"示例省模拟市一区样板街道\",\"city\":\"模拟市\"})");
    }
    const auto answers = page.to(startId);
    ASSERT_EQ(answers.size(), 1u);
    // Start is answered from the first fix, so these are the digits of the first case.
    EXPECT_EQ((*answers[0].result.message())["latitude"].dump(), "39.90871");
    EXPECT_EQ((*answers[0].result.message())["longitude"].dump(), "116.397545");
}

TEST_F(AMapPluginTest, SearchFaults) {
    // With empty address components the search still counts as answered: both events fire, with
    // address and city as empty strings rather than missing keys.
    platform::settings().set("sim.location.fault", "emptyComponents");
    configureAndStart();
    run(5s);
    ASSERT_EQ(page.scripts().size(), 2u);
    EXPECT_EQ(eventObject(page.scripts()[0])["address"], "");
    EXPECT_EQ(eventObject(page.scripts()[0])["city"], "");

    // The page's record grows through the whole test, so it is cleared to keep the two events
    // above out of the next checks.
    page.received.clear();
    // Without a search result there is no event and no answer to start, even though fixes arrive.
    // Both depend on the search's reply and not on the fix alone.
    platform::settings().set("sim.location.fault", "noResult");
    configureAndStart();
    run(5s);
    EXPECT_TRUE(page.scripts().empty());
    EXPECT_TRUE(page.to(startId).empty());

    // Nothing needs clearing here, since the round before fired no event. Without fixes no search
    // is begun either.
    platform::settings().set("sim.location.fault", "noFixes");
    configureAndStart();
    run(5s);
    EXPECT_TRUE(page.scripts().empty());
}

TEST_F(AMapPluginTest, StartBeforeConfigureIsNeverAnswered) {
    // No tracker exists before configure, so start has nothing to run. The call stays pending
    // instead of being answered with an error, and a page waiting for it must allow for that.
    const std::string id = call("AMapPlugin", "start");
    run(10s);
    EXPECT_TRUE(page.received.empty());
    EXPECT_TRUE(controller->isCallbackPending(id));
    // This action sends no answer whether or not a tracker exists.
    const std::string never = call("AMapPlugin", "getLocationWithReGeocode");
    run(1s);
    EXPECT_TRUE(page.to(never).empty());
}

TEST_F(AMapPluginTest, StoppedOrReplacedTrackersDeliverNothingMore) {
    configureAndStart();
    // Stops between the two default fixes: the first is due before this point and the second
    // within the five seconds that follow.
    run(1500ms);  // the first fix is in
    const std::string stopId = call("AMapPlugin", "stop");
    run(5s);
    EXPECT_EQ(page.scripts().size(), 1u);
    ASSERT_EQ(page.to(stopId).size(), 1u);
    // Stop is answered with a status alone, without a message.
    EXPECT_FALSE(page.to(stopId)[0].result.message().has_value());

    page.received.clear();
    // Starting the stopped tracker again works without a new configure and delivers a first fix
    // anew.
    call("AMapPlugin", "start");
    run(1500ms);
    EXPECT_EQ(page.scripts().size(), 1u);
    // Replacing the tracker must silence the old one, whose second fix is still due. The new one
    // stays quiet until start is called.
    call("AMapPlugin", "configure", {kKey, 0});  // a new tracker, not started
    run(5s);
    EXPECT_EQ(page.scripts().size(), 1u);
}

// The stand-ins on their own: destroyed trackers and searches deliver
// nothing, malformed fixes are skipped with a warning.
class LocationStandInTest : public service_test::ServicePluginFixture {};

struct CountingDelegate : platform::PositionTrackerDelegate, platform::PlaceSearchDelegate {
    int fixes = 0;
    int searches = 0;
    void onPositionUpdate(platform::PositionTracker&, const platform::Location&) override { ++fixes; }
    void onReverseGeocodeDone(platform::PlaceSearch&, const platform::ReverseGeocodeRequest&,
                              const platform::ReverseGeocodeResponse&) override {
        ++searches;
    }
};

TEST_F(LocationStandInTest, DestroyedTrackersAndSearchesDeliverNothing) {
    // Declared before the trackers and searches that point to it, so it outlives them.
    CountingDelegate delegate;
    {
        // Both objects are destroyed at the end of this block, before virtual time moves on, while
        // a fix and a search are still due. The ten seconds after it would deliver them if
        // destruction did not cancel them.
        platform::PositionTracker tracker;
        tracker.setDelegate(&delegate);
        tracker.startUpdatingLocation();
        platform::PlaceSearch search;
        search.setDelegate(&delegate);
        search.reverseGeocodeSearch({{39.9087, 116.3975}, 10000, true});
    }
    run(10s);
    EXPECT_EQ(delegate.fixes, 0);
    EXPECT_EQ(delegate.searches, 0);

    platform::CapturingLogSink log(platform::LogLevel::Warn);
    // Each of the three entries gives one warning. The first has text for a latitude and the
    // second is not an object, so neither gives a fix. The third has a usable position, so its
    // negative delay costs a warning but the fix still arrives, which makes the count 1.
    platform::settings().set("sim.location.fixes", nlohmann::json::parse(
        R"([{"latitude":"north","longitude":1}, 7, {"latitude":1,"longitude":2,"afterSeconds":-1}])"));
    platform::PositionTracker tracker;
    tracker.setDelegate(&delegate);
    tracker.startUpdatingLocation();
    run(1s);
    EXPECT_EQ(delegate.fixes, 1);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(AMapPluginValues, PluginResultForValue) {
    struct Case {
        const char* value;   // JSON text; nullptr: absent
        const char* result;  // the message's JSON text; "" for none; nullptr for no result
    };
    // Text is percent-escaped, with a blank as %20 and the percent sign as %25, while the
    // characters that structure a URL stay as they are. Numbers, arrays and objects pass unchanged
    // and true becomes 1. JSON null gives an OK result without a message, whereas an absent value
    // gives no result at all.
    const Case cases[] = {
        {R"("模拟市 a%b")", R"("%E6%A8%A1%E6%8B%9F%E5%B8%82%20a%25b")"},
        {R"("http://x/?a=1#f")", R"("http://x/?a=1#f")"},
        {"42", "42"},
        {"-7", "-7"},
        {"true", "1"},
        {"1.5", "1.5"},
        {"[1,\"a\"]", "[1,\"a\"]"},
        {R"({"city":"模拟市"})", R"({"city":"模拟市"})"},
        {"null", ""},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::optional<nlohmann::json> value;
        if (c.value) value = nlohmann::json::parse(c.value);
        // A null pointer stands for an absent value, which is different from a pointer to JSON
        // null.
        const auto result = AMapPlugin::pluginResultForValue(value ? &*value : nullptr);
        if (c.result == nullptr) {
            EXPECT_FALSE(result) << "absent";
            continue;
        }
        ASSERT_TRUE(result) << c.value;
        EXPECT_EQ(result->status(), bridge::BridgeStatus::OK);
        // The expected text is the dumped message, so strings carry their quotes. An empty string
        // message would read as two quotes and cannot be confused with no message.
        EXPECT_EQ(result->message() ? result->message()->dump() : "", c.result) << c.value;
    }
}

TEST(DocumentEventScript, ObjectAndNameStayInsideTheirLiterals) {
    nlohmann::ordered_json object;
    // The quote must come out escaped so that the text cannot end its literal early, and U+2028 is
    // written as an escape because older script engines treat it as a line break. The C++ literal
    // is split before "end" because the hex escape would otherwise take the letter e as a further
    // digit.
    object["address"] = "\");alert(1);//</script>\xE2\x80\xA8" "end";
    object["latitude"] = bridge::singlePrecisionNumber(39.9087f);
    object["longitude"] = bridge::singlePrecisionNumber(116.3975f);
    object["tiny"] = bridge::singlePrecisionNumber(1e-7f);
    const std::string script = bridge::documentEventScript("AMap.updateLocation", object);
    EXPECT_EQ(script,
              "zizar.fireDocumentEvent(\"AMap.updateLocation\",{\"address\":\"\\\");alert(1);//</script>\\u2028end\","
              "\"latitude\":39.9087,\"longitude\":116.3975,\"tiny\":1e-07})");
    // The event name is escaped by the same rule as the object, and an empty object is written as
    // {}.
    EXPECT_EQ(bridge::documentEventScript("a\"b", nlohmann::ordered_json::object()),
              "zizar.fireDocumentEvent(\"a\\\"b\",{})");
    // Each written number reads back to the same float.
    for (float f : {39.9087f, 116.3975f, -0.1f, 1e-7f, 3.4e38f, 0.0f})
        EXPECT_EQ(static_cast<float>(bridge::singlePrecisionNumber(f).get<double>()), f);
}

}  // namespace
