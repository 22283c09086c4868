/*
 * Plays page lines into a page host, one at a time or as a whole script, and compares the JSON
 * lines it writes, its error messages and its error count with the expected ones. A call line
 * travels through the controller to an action of the Probe plugin, whose answer comes back as a
 * line in the output stream. A line with a "host" key instead reaches the recording application
 * events or comes back as a step such as Wait or Quit. Line numbers and the error count run on for
 * the life of a host, so expectations depend on the lines handled before.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "bridge/page_host.h"
#include "bridge_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

using nlohmann::json;

// Stands in for the application and writes every event into one list, so a single comparison
// checks both the values and the order across different kinds of event.
struct FakeEvents : bridge::SystemEvents {
    bool openURL(const std::optional<std::string>& url) override {
        log.push_back("openURL:" + url.value_or("<none>"));
        return url.has_value();
    }
    void memoryWarning() override { log.push_back("memoryWarning"); }
    void registeredForRemoteNotifications(const std::string& t) override { log.push_back("token:" + t); }
    void failedToRegisterForRemoteNotifications(const std::string& e) override { log.push_back("failed:" + e); }
    void receivedLocalNotification(const json& n) override { log.push_back("local:" + n.dump()); }
    std::vector<std::string> log;
};

class PageHostTest : public ::testing::Test {
 protected:
    // The probe counters are static and survive from one test to the next, so each new fixture
    // clears them.
    PageHostTest() : controller(bridge::BridgeConfig::defaults(), registry), host(controller, &events, out, err) {
        bridge_test::probe() = {};
    }
    static bridge::PluginRegistry& makeRegistry(bridge::PluginRegistry& r) {
        bridge_test::addProbe(r);
        return r;
    }
    // Splits everything written so far at the newlines; an untouched stream gives an empty list.
    // Tests that look at one step only clear the stream first.
    std::vector<std::string> outLines() const {
        std::vector<std::string> lines;
        std::istringstream s(out.str());
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }

    bridge::PluginRegistry registry;
    // Members are built in the order of declaration, and the comma expression makes the
    // registration part of that order. It has to stay between registry and controller, or the
    // controller would be built from a registry without the Probe.
    bool registered = (bridge_test::addProbe(registry), true);
    bridge::WebShellController controller;
    FakeEvents events;
    // The host is given the events and both streams at construction, so they are declared before
    // it and, being destroyed in reverse order, are still there when it goes.
    std::ostringstream out, err;
    bridge::PageHost host;
};

TEST_F(PageHostTest, MalformedLinesGetAClearErrorAndTheHostGoesOn) {
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"{not json", "not valid JSON"},
        {"[1,2]", "expected a JSON object"},
        {"\"text\"", "expected a JSON object"},
        {R"({"action":"arg","callbackId":"c"})", "needs \"service\""},
        {R"({"service":"Probe","callbackId":"c"})", "needs \"action\""},
        {R"({"service":"","action":"arg"})", "\"service\" must be a non-empty text"},
        {R"({"service":7,"action":"arg"})", "\"service\" must be a non-empty text"},
        {R"({"service":"Probe","action":"arg","callbackId":5})", "\"callbackId\" must be a text"},
        {R"({"service":"Probe","action":"arg","args":"x"})", "\"args\" must be an array"},
        {R"({"host":5})", "\"host\" must be a text"},
        {R"({"host":"dance"})", "unknown host event \"dance\""},
        {R"({"host":"wait"})", "\"wait\" needs \"seconds\""},
        {R"({"host":"wait","seconds":-1})", "\"wait\" needs \"seconds\""},
        {R"({"host":"wait","seconds":"2"})", "\"wait\" needs \"seconds\""},
        {R"({"host":"wait","seconds":1e12})", "\"wait\" needs \"seconds\""},
        {R"({"host":"openURL","url":5})", "\"url\" must be a text"},
        {R"({"host":"deviceToken"})", "needs \"token\""},
    };
    // Every line in the table is bad, so this one number is both the expected error count and the
    // line number expected in the message. That holds only because the host is new and has read
    // nothing else.
    std::size_t n = 0;
    for (const auto& c : cases) {
        // Cleared for each case, since several cases expect the same text and an earlier message
        // would otherwise satisfy the search.
        err.str("");
        const auto step = host.handleLine(c.line);
        ++n;
        EXPECT_EQ(step.kind, bridge::PageHost::Step::Continue) << c.line;
        EXPECT_EQ(host.errorCount(), n) << c.line;
        EXPECT_NE(err.str().find("line " + std::to_string(n) + ": "), std::string::npos) << err.str();
        EXPECT_NE(err.str().find(c.error), std::string::npos) << c.line << " -> " << err.str();
    }
    // A refused line leaves no trace beyond its error: no answer for the page and no event for the
    // application.
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(events.log.empty());
    host.handleLine(R"({"callbackId":"ok","service":"Probe","action":"arg","args":["still here"]})");
    EXPECT_EQ(outLines(), (std::vector<std::string>{
                              R"({"callbackId":"ok","status":1,"message":"still here","keepCallback":false})"}));
}

// A page line is outside input: one nested deeper than the limit is refused
// with an error before it is parsed (its parse, copy and dump would recurse
// that deep and overflow the stack), and the host goes on with the next line.
TEST_F(PageHostTest, DeeplyNestedLinesAreRefusedAndTheHostGoesOn) {
    // A call whose argument 0 is `levels` nested arrays: the line nests two more.
    auto call = [](const std::string& id, std::size_t levels) {
        // The outer object and the args array are the two extra levels, so 62 nested arrays make a
        // line of depth 64.
        return R"({"callbackId":")" + id + R"(","service":"Probe","action":"arg","args":[)" +
               std::string(levels, '[') + std::string(levels, ']') + "]}";
    };
    const std::size_t limit = bridge::PageHost::kMaxNestingDepth;
    struct Case {
        std::size_t lineDepth;
        // The first two cases pin the boundary: depth 64 is accepted and 65 is refused. The large
        // ones are deep enough to make unchecked recursion show.
        bool refused;
    } cases[] = {{limit, false}, {limit + 1, true}, {5000, true}, {200000, true}};
    std::size_t errors = 0;
    for (const auto& c : cases) {
        out.str("");
        err.str("");
        host.handleLine(call("n", c.lineDepth - 2));
        // The host's count is never reset, so the expected one adds up over the cases.
        if (c.refused) ++errors;
        EXPECT_EQ(host.errorCount(), errors) << c.lineDepth;
        // An accepted line writes its answer and a refused one writes nothing, so an empty output
        // has to match the refused flag exactly.
        EXPECT_EQ(out.str().empty(), c.refused) << c.lineDepth;
        // The number is spelled out in the expected text, so changing kMaxNestingDepth means
        // changing it here too.
        EXPECT_EQ(err.str().find("nested deeper than 64 levels") != std::string::npos, c.refused)
            << c.lineDepth << ": " << err.str();
    }
    // Brackets inside texts are not nesting.
    out.str("");
    // The 500 brackets would far exceed the limit if they counted. The escaped quote after them
    // does not end the text, so the brace that follows still belongs to it.
    host.handleLine(R"({"callbackId":"t","service":"Probe","action":"arg","args":[")" + std::string(500, '[') +
                    R"(\"{"]})");
    EXPECT_EQ(host.errorCount(), errors);
    EXPECT_EQ(outLines(), (std::vector<std::string>{R"({"callbackId":"t","status":1,"message":")" +
                                                    std::string(500, '[') + R"(\"{","keepCallback":false})"}));
    out.str("");
    host.handleLine(R"({"callbackId":"ok","service":"Probe","action":"arg","args":["still here"]})");
    EXPECT_EQ(outLines(), (std::vector<std::string>{
                              R"({"callbackId":"ok","status":1,"message":"still here","keepCallback":false})"}));
}

// Such a line is well formed, so it is no line error. The name that was not found goes to the log,
// and the page gets no answer.
TEST_F(PageHostTest, UnknownServiceOrActionIsLoggedWithoutAnErrorLine) {
    // Has to exist before the lines are handled, or their log entries would not be captured.
    platform::CapturingLogSink log(platform::LogLevel::Info);
    host.handleLine(R"({"callbackId":"a","service":"Nobody","action":"x"})");
    host.handleLine(R"({"callbackId":"b","service":"Probe","action":"nothing"})");
    EXPECT_EQ(host.errorCount(), 0u);
    EXPECT_TRUE(log.contains("Nobody"));
    EXPECT_TRUE(log.contains("nothing"));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(PageHostTest, CommentsBlankLinesAndMissingArgs) {
    EXPECT_EQ(host.handleLine("").kind, bridge::PageHost::Step::Continue);
    EXPECT_EQ(host.handleLine("   # a comment").kind, bridge::PageHost::Step::Continue);
    // A missing args key and an explicit null are different things to a plugin: the first leaves
    // argument 0 absent, the second passes a null.
    host.handleLine(R"({"callbackId":"c","service":"Probe","action":"arg"})");
    host.handleLine(R"({"callbackId":"d","service":"Probe","action":"arg","args":[null]})");
    EXPECT_EQ(host.errorCount(), 0u);
    EXPECT_EQ(outLines(), (std::vector<std::string>{
                              R"({"callbackId":"c","status":1,"message":"absent","keepCallback":false})",
                              R"({"callbackId":"d","status":1,"message":"null","keepCallback":false})"}));
}

TEST_F(PageHostTest, HostLinesReachTheApplication) {
    host.handleLine(R"({"host":"openURL","url":"zizar://a"})");
    // A missing url and a null one both arrive as no URL, while a url of another type is refused
    // as a malformed line.
    host.handleLine(R"({"host":"openURL"})");
    host.handleLine(R"({"host":"openURL","url":null})");
    host.handleLine(R"({"host":"memoryWarning"})");
    // The token is passed on as written, with its angle brackets and space.
    host.handleLine(R"({"host":"deviceToken","token":"<0a1b 2c3d>"})");
    host.handleLine(R"({"host":"registerFailed","error":"no network"})");
    host.handleLine(R"({"host":"localNotification","notification":{"alertBody":"hi"}})");
    EXPECT_EQ(events.log, (std::vector<std::string>{"openURL:zizar://a", "openURL:<none>", "openURL:<none>",
                                                    "memoryWarning", "token:<0a1b 2c3d>", "failed:no network",
                                                    R"(local:{"alertBody":"hi"})"}));
    // The pause is handed back to the caller as a step with its length; fractions of a second are
    // kept, so 2.5 becomes 2500 ms.
    const auto wait = host.handleLine(R"({"host":"wait","seconds":2.5})");
    EXPECT_EQ(wait.kind, bridge::PageHost::Step::Wait);
    EXPECT_EQ(wait.wait, std::chrono::milliseconds(2500));
    EXPECT_EQ(host.handleLine(R"({"host":"quit"})").kind, bridge::PageHost::Step::Quit);
    EXPECT_EQ(host.errorCount(), 0u);
}

// Registration is made on the class and not on this host, so it does not end with the fixture.
// Names that tests rely on being unknown, such as "dance" and "nobodysEvent", must stay
// unregistered.
TEST_F(PageHostTest, AddedHostEventsWriteTheirLineAndBuiltInsStay) {
    bridge::PageHost::registerHostEvent("probeCard", [](const json& line) {
        nlohmann::ordered_json out;
        // With n = 21 the handler returns 42; without an n it would return 0.
        out["probeCard"] = line.value("n", 0) * 2;
        return out;
    });
    // If this handler replaced the built-in one, the quit line below would no longer give a Quit
    // step.
    bridge::PageHost::registerHostEvent("quit", [](const json&) { return nlohmann::ordered_json{{"x", 1}}; });
    host.handleLine(R"({"host":"probeCard","n":21})");
    EXPECT_EQ(outLines(), (std::vector<std::string>{R"({"probeCard":42})"}));
    EXPECT_EQ(host.handleLine(R"({"host":"quit"})").kind, bridge::PageHost::Step::Quit) << "built-ins are kept";
    host.handleLine(R"({"host":"nobodysEvent"})");
    EXPECT_EQ(host.errorCount(), 1u);
}

TEST_F(PageHostTest, EvaluateScriptIsAJsonLine) {
    host.handleLine(R"({"callbackId":"c","service":"Probe","action":"script","args":["\"x\""]})");
    // The quotes are unescaped when the line is parsed, pasted into the script and escaped again
    // on output. The raw string needs the # delimiter because the text itself contains a
    // parenthesis followed by a quote.
    EXPECT_EQ(outLines(), (std::vector<std::string>{R"#({"evaluateScript":"cordova.fireDocumentEvent('x',\"x\")"})#"}));
}

// On a virtual clock, a wait line pumps the main loop for its time and the
// script's time passes only there: a 30 s timer fires inside the second wait.
TEST_F(PageHostTest, WaitPumpsTheMainLoopForItsTimeOnADrivenClock) {
    platform::ManualClock manual;
    platform::ScopedClock scoped(manual);
    const auto start = manual.now();
    // The timer is set at 0 s and due at 30 s. The first wait ends at 29 s, so c2 is answered
    // before it; the second runs to 31 s and passes the due time, so c1 comes next and then c3.
    // Nothing after quit is handled.
    std::istringstream script(R"({"callbackId":"c1","service":"Probe","action":"later"}
{"host":"wait","seconds":29}
{"callbackId":"c2","service":"Probe","action":"arg","args":["before"]}
{"host":"wait","seconds":2}
{"callbackId":"c3","service":"Probe","action":"arg","args":["after"]}
{"host":"quit"}
{"callbackId":"c4","service":"Probe","action":"arg","args":["never read"]}
)");
    host.run(script);
    EXPECT_EQ(outLines(), (std::vector<std::string>{
                              R"({"callbackId":"c2","status":1,"message":"before","keepCallback":false})",
                              R"({"callbackId":"c1","status":1,"message":"late","keepCallback":false})",
                              R"({"callbackId":"c3","status":1,"message":"after","keepCallback":false})"}));
    // Exactly the two waits, 29 + 2 seconds: handling the other lines takes no virtual time.
    EXPECT_EQ(manual.now() - start, std::chrono::seconds(31));
}

// On the real clock the lines come through the reader thread; the main loop
// keeps running, so an answer from a worker arrives during the wait.
TEST_F(PageHostTest, RealClockReaderThreadPlaysTheScriptToItsEnd) {
    // There is no quit line, so run() has to return when the input ends. The wait gives the
    // worker's answer time to arrive before the last call, which fixes the order of the two output
    // lines.
    std::istringstream script(R"({"callbackId":"w","service":"Probe","action":"worker"}
not json
{"host":"wait","seconds":0.2}
{"callbackId":"e","service":"Probe","action":"arg","args":["end"]}
)");
    host.run(script);
    // An error result carries status 9 where the ok results carry 1.
    EXPECT_EQ(outLines(), (std::vector<std::string>{
                              R"({"callbackId":"w","status":9,"message":"from worker","keepCallback":false})",
                              R"({"callbackId":"e","status":1,"message":"end","keepCallback":false})"}));
    EXPECT_EQ(host.errorCount(), 1u);
    // The bad line is reported under its place in the script, and the lines after it are still
    // played.
    EXPECT_NE(err.str().find("line 2: not valid JSON"), std::string::npos);
}

}  // namespace
