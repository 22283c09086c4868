// The synchronous HTTP client against the loopback HTTP server, on a driven
// clock: what goes on the wire, redirects, error statuses, and each way a
// server can fail the client (refuse, silence, drip, break off, oversize).
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/servers/http_server.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpError;
using sim::servers::HttpReply;
using sim::servers::HttpRequestRecord;

class HttpClientTest : public ::testing::Test {
 protected:
    HttpClientTest() : scoped(clock) {}
    void SetUp() override {
        clock.setSettleLimit(std::chrono::seconds(10));
        platform::settings().reset();
        ASSERT_TRUE(server.start());
    }
    void TearDown() override {
        server.stop();
        platform::settings().reset();
    }
    platform::HttpResponse get(const std::string& path) {
        platform::HttpRequest r;
        r.url = server.baseURL() + path;
        return platform::sendSynchronousRequest(r);
    }
    // A handler whose reply misbehaves in the given way.
    static sim::servers::HttpHandler misbehaving(HttpReply::Mode mode, std::string body, std::size_t generated = 0) {
        return [=](const HttpRequestRecord&) {
            HttpReply r = HttpReply::text(200, body, "text/plain");
            r.mode = mode;
            r.generatedBytes = generated;
            return r;
        };
    }
    double elapsedSince(platform::TimePoint t) const {
        return std::chrono::duration<double>(clock.now() - t).count();
    }

    platform::ManualClock clock;
    platform::ScopedClock scoped;
    sim::servers::HttpServer server;
};

TEST_F(HttpClientTest, GetSendsOnlyLibcurlHeadersAndReturnsTheResponse) {
    server.handle("/manifest.json", [](const HttpRequestRecord&) {
        HttpReply r = HttpReply::text(200, "{\"version\":\"1.0\"}", "application/json");
        r.headers.emplace_back("X-Served-By", "sim");
        return r;
    });
    const auto response = get("/manifest.json?time=20261217");
    ASSERT_TRUE(response.ok()) << response.errorText;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"version\":\"1.0\"}");
    EXPECT_EQ(response.header("x-served-by"), "sim");
    EXPECT_EQ(response.header("content-type"), "application/json");
    ASSERT_EQ(server.requestLines(), std::vector<std::string>{"GET /manifest.json?time=20261217 HTTP/1.1"});
    const auto request = server.requests().front();
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
}

TEST_F(HttpClientTest, MethodTokenIsSentVerbatimWithTheBodyAndNoExpect) {
    server.handle("/soap", [](const HttpRequestRecord& r) { return HttpReply::text(200, r.body.substr(0, 5), "text/xml"); });
    platform::HttpRequest request;
    request.url = server.baseURL() + "/soap";
    request.method = "post";
    request.body = std::string(100000, 'a') + "<end/>";  // large enough for libcurl to think of 100-continue
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    const auto response = platform::sendSynchronousRequest(request);
    ASSERT_TRUE(response.ok()) << response.errorText;
    EXPECT_EQ(response.body, "aaaaa");
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "post");
    EXPECT_EQ(seen.body, request.body);
    EXPECT_EQ(seen.header("Expect"), "");
    EXPECT_EQ(seen.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(request.body.size()));
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheLastResponse) {
    server.handle("/old", [](const HttpRequestRecord&) {
        HttpReply r = HttpReply::text(302, "moved", "text/plain");
        r.headers.emplace_back("Location", "/new");
        return r;
    });
    server.handle("/new", [](const HttpRequestRecord&) { return HttpReply::text(200, "here", "text/plain"); });
    const auto response = get("/old");
    ASSERT_TRUE(response.ok()) << response.errorText;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "here");
    EXPECT_EQ(response.effectiveURL, server.baseURL() + "/new");
    EXPECT_FALSE(response.header("Location"));
}

TEST_F(HttpClientTest, AnErrorStatusIsACompletedRequest) {
    server.handle("/e", [](const HttpRequestRecord&) { return HttpReply::text(503, "{\"busy\":true}", "application/json"); });
    const auto response = get("/e");
    EXPECT_TRUE(response.ok());
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "{\"busy\":true}");
    EXPECT_EQ(get("/nothing").status, 404);
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
    const std::string url = server.baseURL() + "/x";
    server.stop();
    platform::HttpRequest r;
    r.url = url;
    const auto response = platform::sendSynchronousRequest(r);
    EXPECT_EQ(response.error, HttpError::Connect) << response.errorText;
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, SilentServerTimesOutAfterTheSetting) {
    server.handle("/silent", [](const HttpRequestRecord&) {
        HttpReply r;
        r.mode = HttpReply::Mode::Silence;
        return r;
    });
    const auto start = clock.now();
    EXPECT_EQ(get("/silent").error, HttpError::Timeout);
    EXPECT_NEAR(elapsedSince(start), 60.0, 0.01);

    platform::settings().set(platform::kHttpTimeoutSetting, 5);
    const auto again = clock.now();
    EXPECT_EQ(get("/silent").error, HttpError::Timeout);
    EXPECT_NEAR(elapsedSince(again), 5.0, 0.01);
}

TEST_F(HttpClientTest, DrippingServerCannotHoldTheCallerPastTheTimeOut) {
    server.handle("/drip", [](const HttpRequestRecord&) {
        HttpReply r = HttpReply::text(200, std::string(200, 'd'), "text/plain");
        r.mode = HttpReply::Mode::Drip;
        r.dripInterval = 1s;
        return r;
    });
    const auto start = clock.now();
    const auto response = get("/drip");
    EXPECT_EQ(response.error, HttpError::Timeout);
    EXPECT_NEAR(elapsedSince(start), 60.0, 0.01);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, ARequestOnAPoolThreadTimesOutOnTheDrivenClock) {
    server.handle("/silent", [](const HttpRequestRecord&) {
        HttpReply r;
        r.mode = HttpReply::Mode::Silence;
        return r;
    });
    server.handle("/ok", [](const HttpRequestRecord& r) { return HttpReply::text(200, r.method, "text/plain"); });
    struct Result {
        std::mutex mu;
        std::vector<platform::HttpResponse> responses;
        std::vector<double> at;
    };
    auto result = std::make_shared<Result>();
    const auto start = clock.now();
    for (const char* path : {"/silent", "/ok"}) {
        platform::HttpRequest r;
        r.url = server.baseURL() + path;
        r.method = "post";
        r.body = "<x/>";
        platform::globalQueue().async([r, result, start, this] {
            auto response = platform::sendSynchronousRequest(r);
            std::lock_guard<std::mutex> lock(result->mu);
            result->responses.push_back(std::move(response));
            result->at.push_back(std::chrono::duration<double>(clock.now() - start).count());
        });
    }
    platform::RunLoop::main().runFor(70s);
    std::lock_guard<std::mutex> lock(result->mu);
    ASSERT_EQ(result->responses.size(), 2u);
    EXPECT_EQ(result->responses[0].body, "post");
    EXPECT_EQ(result->responses[1].error, HttpError::Timeout);
    EXPECT_NEAR(result->at[1], 60.0, 0.01);
}

TEST_F(HttpClientTest, BodyCutOffOrPastTheBoundFails) {
    server.handle("/cut", misbehaving(HttpReply::Mode::CloseMidBody, std::string(1000, 'c')));
    server.handle("/big", misbehaving(HttpReply::Mode::Generated, "", 70000));
    EXPECT_EQ(get("/cut").error, HttpError::Protocol);
    platform::settings().set(platform::kHttpMaxBodySetting, 65536);
    EXPECT_EQ(get("/big").error, HttpError::TooLarge);
    platform::HttpRequest r;
    r.url = server.baseURL() + "/big";
    r.maxBodyBytes = 70000;
    EXPECT_EQ(platform::sendSynchronousRequest(r).body.size(), 70000u);
}

// A thread's requests share one open connection; one a request gave up on is
// never used again, so the next request gets its own whole answer.
TEST_F(HttpClientTest, ConnectionIsKeptOnlyAfterACompletedRequest) {
    server.handle("/ok", [](const HttpRequestRecord&) { return HttpReply::text(200, "ok", "text/plain"); });
    server.handle("/busy", [](const HttpRequestRecord&) { return HttpReply::text(503, "busy", "text/plain"); });
    server.handle("/silent", misbehaving(HttpReply::Mode::Silence, ""));
    server.handle("/drip", misbehaving(HttpReply::Mode::Drip, std::string(200, 'd')));
    server.handle("/cut", misbehaving(HttpReply::Mode::CloseMidBody, std::string(1000, 'c')));
    server.handle("/big", misbehaving(HttpReply::Mode::Generated, "", 70000));
    platform::settings().set(platform::kHttpTimeoutSetting, 5);
    platform::settings().set(platform::kHttpMaxBodySetting, 65536);
    struct Case {
        const char* path;
        HttpError error;
        bool kept;
    };
    const Case cases[] = {
        {"/ok", HttpError::None, true},          {"/busy", HttpError::None, true},
        {"/nothing", HttpError::None, true},     {"/silent", HttpError::Timeout, false},
        {"/drip", HttpError::Timeout, false},    {"/cut", HttpError::Protocol, false},
        {"/big", HttpError::TooLarge, false},
    };
    const auto lastPort = [this] { return server.requests().back().clientPort; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(get("/ok").body, "ok");
        const auto before = lastPort();
        EXPECT_EQ(get(c.path).error, c.error);
        EXPECT_EQ(lastPort(), before);  // the open connection carried the request
        const auto after = get("/ok");
        EXPECT_TRUE(after.ok());
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(after.body, "ok");
        EXPECT_EQ(lastPort() == before, c.kept);
    }
}

TEST_F(HttpClientTest, MalformedRequestsNeverReachTheWire) {
    struct Case {
        std::string url, method;
        platform::HttpHeaders headers;
    };
    const std::string base = server.baseURL();
    const Case cases[] = {
        {"", "GET", {}},
        {base + "/x", "GE T", {}},
        {base + "/x", "GET\r\nX: y", {}},
        {base + "/x", "GET", {{"X-Bad", "a\r\nInjected: 1"}}},
        {"ftp://127.0.0.1/x", "GET", {}},
        {"file:///etc/passwd", "GET", {}},
    };
    for (const auto& c : cases) {
        platform::HttpRequest r;
        r.url = c.url;
        r.method = c.method;
        r.headers = c.headers;
        EXPECT_EQ(platform::sendSynchronousRequest(r).error, HttpError::BadRequest) << c.url << " " << c.method;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ServerLogsViolationsAndComesBackOnItsPort) {
    sim::servers::HttpServer small(sim::servers::HttpServer::Options{0, 2, 16});
    ASSERT_TRUE(small.start());
    small.handle("/up", [](const HttpRequestRecord& r) { return HttpReply::text(200, std::to_string(r.body.size()), "text/plain"); });
    platform::HttpRequest r;
    r.url = small.baseURL() + "/up";
    r.method = "PUT";
    r.body = std::string(40, 'b');
    EXPECT_EQ(platform::sendSynchronousRequest(r).body, "16");
    ASSERT_EQ(small.violations().size(), 1u);
    EXPECT_EQ(small.violations()[0], "PUT /up HTTP/1.1: request body past 16 bytes");
    EXPECT_TRUE(small.requests().at(0).bodyTruncated);
    // The log keeps the latest entries only.
    for (int i = 0; i < 3; ++i) {
        r.url = small.baseURL() + "/up?n=" + std::to_string(i);
        r.body.clear();
        r.method = "GET";
        platform::sendSynchronousRequest(r);
    }
    EXPECT_EQ(small.requestLines(), (std::vector<std::string>{"GET /up?n=1 HTTP/1.1", "GET /up?n=2 HTTP/1.1"}));
    const auto port = small.port();
    small.stop();
    EXPECT_EQ(platform::sendSynchronousRequest(r).error, HttpError::Connect);
    ASSERT_TRUE(small.start());
    EXPECT_EQ(small.port(), port);
    EXPECT_TRUE(platform::sendSynchronousRequest(r).ok());
}

TEST(HttpPercentEscape, EscapesAllButUnreserved) {
    EXPECT_EQ(platform::percentEscape("a-b.c_d~e"), "a-b.c_d~e");
    EXPECT_EQ(platform::percentEscape("{\"k\":\"中 /&?\"}"), "%7B%22k%22%3A%22%E4%B8%AD%20%2F%26%3F%22%7D");
}

}  // namespace
