// The synchronous HTTP client against the loopback HTTP server, on a driven
// clock: what goes on the wire, redirects, error statuses, and each way a
// server can fail the client (refuse, silence, drip, break off, oversize,
// endless header lines, a body of no declared length past the bound).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
    // Members are initialised in declaration order, so the clock exists before scoped installs it.
    HttpClientTest() : scoped(clock) {}
    void SetUp() override {
        clock.setSettleLimit(std::chrono::seconds(10));
        // Tests change the time-out and the body bound; resetting here and in TearDown keeps one
        // test's values out of the next.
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
        // Captures by value, because the server calls the handler after this function has returned
        // and its parameters are gone.
        return [=](const HttpRequestRecord&) {
            HttpReply r = HttpReply::text(200, body, "text/plain");
            r.mode = mode;
            r.generatedBytes = generated;
            return r;
        };
    }
    // Measures virtual time, so a 60 s time-out can be checked without waiting that long.
    double elapsedSince(platform::TimePoint t) const {
        return std::chrono::duration<double>(clock.now() - t).count();
    }

    // The order of these three matters: destruction runs backwards, so the server goes first, then
    // the previous clock is put back, and only then does the manual clock end.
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
    // The handler is registered without the query, so this also shows that the query plays no part
    // in choosing a handler yet still reaches the request line.
    const auto response = get("/manifest.json?time=20261217");
    ASSERT_TRUE(response.ok()) << response.errorText;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"version\":\"1.0\"}");
    // Header lookup ignores case: the server sent this one as X-Served-By.
    EXPECT_EQ(response.header("x-served-by"), "sim");
    EXPECT_EQ(response.header("content-type"), "application/json");
    // Stops the test unless exactly one request was logged, since front() below needs an entry.
    ASSERT_EQ(server.requestLines(), std::vector<std::string>{"GET /manifest.json?time=20261217 HTTP/1.1"});
    const auto request = server.requests().front();
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    // The comparison is exact in names and order, so an added header such as User-Agent would fail
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
}

TEST_F(HttpClientTest, MethodTokenIsSentVerbatimWithTheBodyAndNoExpect) {
    server.handle("/soap", [](const HttpRequestRecord& r) { return HttpReply::text(200, r.body.substr(0, 5), "text/xml"); });
    platform::HttpRequest request;
    request.url = server.baseURL() + "/soap";
    // Lower case on purpose: a client that normalised the method would send POST, and the check on
    // the seen method would fail.
    request.method = "post";
    request.body = std::string(100000, 'a') + "<end/>";  // large enough for libcurl to think of 100-continue
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    const auto response = platform::sendSynchronousRequest(request);
    ASSERT_TRUE(response.ok()) << response.errorText;
    // The handler echoes the first five bytes of the body it received; the whole body is compared
    // through the request log below.
    EXPECT_EQ(response.body, "aaaaa");
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "post");
    EXPECT_EQ(seen.body, request.body);
    EXPECT_EQ(seen.header("Expect"), "");
    EXPECT_EQ(seen.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(request.body.size()));
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheLastResponse) {
    // The Location is a bare path, so the client has to resolve it against the URL it asked for.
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
    // Headers of the intermediate 302 must not be mixed into those of the final response.
    EXPECT_FALSE(response.header("Location"));
}

TEST_F(HttpClientTest, AnErrorStatusIsACompletedRequest) {
    server.handle("/e", [](const HttpRequestRecord&) { return HttpReply::text(503, "{\"busy\":true}", "application/json"); });
    const auto response = get("/e");
    // ok() tells whether the exchange completed, not whether the status means success; callers
    // have to look at status themselves.
    EXPECT_TRUE(response.ok());
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "{\"busy\":true}");
    // A path with no handler gets a 404 from the server.
    EXPECT_EQ(get("/nothing").status, 404);
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
    // The URL is taken while the server is listening; stopping it then leaves a port where nobody
    // accepts.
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
    // With the settings reset in SetUp, the time-out is the default of 60 s.
    EXPECT_NEAR(elapsedSince(start), 60.0, 0.01);

    // The new value applies to the very next request, with no restart or new client object.
    platform::settings().set(platform::kHttpTimeoutSetting, 5);
    const auto again = clock.now();
    EXPECT_EQ(get("/silent").error, HttpError::Timeout);
    EXPECT_NEAR(elapsedSince(again), 5.0, 0.01);
}

TEST_F(HttpClientTest, DrippingServerCannotHoldTheCallerPastTheTimeOut) {
    server.handle("/drip", [](const HttpRequestRecord&) {
        HttpReply r = HttpReply::text(200, std::string(200, 'd'), "text/plain");
        r.mode = HttpReply::Mode::Drip;
        // A piece arrives every virtual second, so a limit on silence alone would keep being
        // pushed back. The 60 s have to count from the start of the request.
        r.dripInterval = 1s;
        return r;
    });
    const auto start = clock.now();
    const auto response = get("/drip");
    EXPECT_EQ(response.error, HttpError::Timeout);
    EXPECT_NEAR(elapsedSince(start), 60.0, 0.01);
    // Whatever had arrived before the time-out is dropped, so a caller cannot mistake part of a
    // body for the whole.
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
    // Shared ownership lets each pool task keep the result alive for itself; the mutex guards both
    // vectors, as the two tasks run on different threads.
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
            // Pushed under the same lock as the response, so both vectors keep matching indexes.
            result->at.push_back(std::chrono::duration<double>(clock.now() - start).count());
        });
    }
    // Running the main loop is what moves virtual time for the pool threads; 70 s takes it past
    // the 60 s time-out.
    platform::RunLoop::main().runFor(70s);
    std::lock_guard<std::mutex> lock(result->mu);
    ASSERT_EQ(result->responses.size(), 2u);
    // Results stand in order of completion, not of submission: /ok was queued second but finishes
    // first, while /silent has to wait out its time-out.
    EXPECT_EQ(result->responses[0].body, "post");
    EXPECT_EQ(result->responses[1].error, HttpError::Timeout);
    EXPECT_NEAR(result->at[1], 60.0, 0.01);
}

TEST_F(HttpClientTest, BodyCutOffOrPastTheBoundFails) {
    server.handle("/cut", misbehaving(HttpReply::Mode::CloseMidBody, std::string(1000, 'c')));
    server.handle("/big", misbehaving(HttpReply::Mode::Generated, "", 70000));
    EXPECT_EQ(get("/cut").error, HttpError::Protocol);
    // The generated body of 70000 bytes is larger than this bound of 65536.
    platform::settings().set(platform::kHttpMaxBodySetting, 65536);
    EXPECT_EQ(get("/big").error, HttpError::TooLarge);
    platform::HttpRequest r;
    r.url = server.baseURL() + "/big";
    // A bound on the request overrides the setting, and it is inclusive: 70000 bytes pass a bound
    // of 70000.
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
        // Whether the request after this one may travel on the same connection.
        bool kept;
    };
    const Case cases[] = {
        {"/ok", HttpError::None, true},          {"/busy", HttpError::None, true},
        {"/nothing", HttpError::None, true},     {"/silent", HttpError::Timeout, false},
        {"/drip", HttpError::Timeout, false},    {"/cut", HttpError::Protocol, false},
        {"/big", HttpError::TooLarge, false},
    };
    // The client's port identifies the connection: the same port in two log entries means the
    // connection was reused. The log must not be empty when this is called.
    const auto lastPort = [this] { return server.requests().back().clientPort; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Makes sure a usable connection is open before the case runs, even when the previous case
        // lost its own.
        ASSERT_EQ(get("/ok").body, "ok");
        const auto before = lastPort();
        EXPECT_EQ(get(c.path).error, c.error);
        EXPECT_EQ(lastPort(), before);  // the open connection carried the request
        const auto after = get("/ok");
        EXPECT_TRUE(after.ok());
        // These checks would catch leftovers of the abandoned answer, such as late /drip bytes,
        // being read as the reply to this request.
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
    // Covers an empty URL, a method with a space, line breaks in a method and in a header value,
    // which would otherwise start a header line of their own, and two schemes that are not HTTP.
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
    // The log of this server holds 2 requests, and it keeps at most 16 bytes of a request body.
    sim::servers::HttpServer small(sim::servers::HttpServer::Options{0, 2, 16});
    ASSERT_TRUE(small.start());
    small.handle("/up", [](const HttpRequestRecord& r) { return HttpReply::text(200, std::to_string(r.body.size()), "text/plain"); });
    platform::HttpRequest r;
    r.url = small.baseURL() + "/up";
    r.method = "PUT";
    r.body = std::string(40, 'b');
    // 40 bytes are sent and the handler sees 16, so the request is still answered, with the excess
    // recorded as a violation and a truncation flag.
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
    // Four requests were made, the PUT and three GETs, so the PUT and n=0 have dropped out.
    EXPECT_EQ(small.requestLines(), (std::vector<std::string>{"GET /up?n=1 HTTP/1.1", "GET /up?n=2 HTTP/1.1"}));
    const auto port = small.port();
    small.stop();
    EXPECT_EQ(platform::sendSynchronousRequest(r).error, HttpError::Connect);
    ASSERT_TRUE(small.start());
    // The URL in r contains the port, so it works again after the restart only if the port is the
    // same.
    EXPECT_EQ(small.port(), port);
    EXPECT_TRUE(platform::sendSynchronousRequest(r).ok());
}

// A peer that answers every connection with the same raw bytes, then closes
// it: what the loopback HTTP server does not send (a header block of any
// size, a chunked body, a body ended by the close).
class RawPeer {
 public:
    explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays zero in the cleared address, which lets the system choose a free one;
        // getsockname then reads back which it was.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // The fatal ASSERT macros return from the function and cannot be used in a
            // constructor, so the failure is recorded and the thread is never started.
            ADD_FAILURE() << "the raw peer could not listen";
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes the thread blocked in accept. The descriptor is closed only
    // after the join, so its number cannot be reused while the thread may still call accept on it.
    ~RawPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        // Not joinable when the constructor failed to listen.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/x";
    }
    int connections() const { return connections_.load(); }

 private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // Reached once the destructor has shut the listener down, which ends the thread.
            if (fd < 0) return;
            // Counted before anything is read, so a client that connects and sends nothing is
            // noticed too.
            ++connections_;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers. Closing a socket with unread input
            // can reset the connection and lose the reply on its way.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            for (std::size_t at = 0; at < reply_.size();) {
                // One send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns
                // a client that has gone away into an error return, where SIGPIPE would end the
                // test process.
                const ssize_t n = ::send(fd, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;  // the client gave up
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);  // the request was read whole: the reply goes out, then the end
        }
    }

    std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    // Written by the serving thread and read by the test, hence atomic.
    std::atomic<int> connections_{0};
};

// Encodes a body in HTTP chunked form, each piece preceded by its size in hex. For 70000 bytes in
// chunks of 4096 that is 17 pieces headed 1000 and a last one of 368 bytes headed 170. The chunk
// size must not be zero, or the loop would never advance.
std::string chunked(const std::string& body, std::size_t chunk) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t n = std::min(chunk, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out.append(size).append(body, at, n).append("\r\n");
    }
    // The zero-size chunk marks the end; without it the body would count as cut off.
    return out + "0\r\n\r\n";
}

// Header lines of 1000 bytes each, filling about total bytes.
std::string headerLines(std::size_t total) {
    std::string out;
    // Stops at the first line that reaches the total, so the result can exceed it by less than one
    // line: 204800 asked for gives 206 lines and 205066 bytes.
    for (std::size_t i = 0; out.size() < total; ++i)
        out += "X-Filler-" + std::to_string(i) + ": " + std::string(980, 'h') + "\r\n";
    return out;
}

platform::HttpResponse getWithBound(const std::string& url, std::size_t maxBody) {
    platform::HttpRequest r;
    r.url = url;
    r.maxBodyBytes = maxBody;
    return platform::sendSynchronousRequest(r);
}

// The bounds hold whatever the length of the answer is known from: a body
// with no declared length grows until it passes the bound and fails there;
// a header block past 256 KiB fails the request.
TEST_F(HttpClientTest, BoundsHoldForBodiesOfNoDeclaredLengthAndForHeaderBlocks) {
    // The cases bound this body at 70000 and at 69999, one byte either side of the limit.
    const std::string body(70000, 'b');
    struct Case {
        const char* what;
        std::string reply;
        std::size_t maxBody;
        HttpError error;
        std::string body;  // when the request completes
    };
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    // With neither a length nor chunks, only the closing of the connection tells the client that
    // the body is over.
    const std::string closedHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    // Ends the filler headers and adds a two-byte body, so in the header cases only the size of
    // the block can break the bound.
    const std::string small = "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    const Case cases[] = {
        {"chunked, within", chunkedHead + chunked(body, 4096), 70000, HttpError::None, body},
        {"chunked, past", chunkedHead + chunked(body, 4096), 69999, HttpError::TooLarge, ""},
        {"ended by the close, within", closedHead + body, 70000, HttpError::None, body},
        {"ended by the close, past", closedHead + body, 69999, HttpError::TooLarge, ""},
        {"header block within", "HTTP/1.1 200 OK\r\n" + headerLines(200 * 1024) + small, 100, HttpError::None, "ok"},
        {"header block past", "HTTP/1.1 200 OK\r\n" + headerLines(270 * 1024) + small, 100, HttpError::TooLarge, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer(c.reply);
        const auto response = getWithBound(peer.url(), c.maxBody);
        EXPECT_EQ(response.error, c.error) << response.errorText;
        EXPECT_EQ(response.body.size(), c.body.size());
        // Compared as a plain condition, so a failure does not print two bodies of 70000 bytes;
        // the sizes are reported above.
        EXPECT_TRUE(response.body == c.body);
        // A failed request hands over no headers either, even where the header block itself had
        // arrived whole.
        if (c.error == HttpError::None)
            EXPECT_EQ(response.status, 200);
        else
            EXPECT_TRUE(response.headers.empty());
    }
}

// Redirects are followed over HTTP only, and only so far: a Location of
// another scheme fails the request before anything connects to it, and a
// redirect loop ends after 20 redirects.
TEST_F(HttpClientTest, RedirectsStayOnHttpAndEndAfterTwenty) {
    // Listens only to count connections; its reply matters only if the client wrongly follows a
    // redirect to it.
    RawPeer other("220 ready\r\n");
    for (const char* scheme : {"ftp", "ftps", "dict", "gopher", "telnet", "scp", "file"}) {
        SCOPED_TRACE(scheme);
        // Each round replaces the handler of the round before. The location is built at capture
        // time, so the handler does not refer to the loop variable.
        server.handle("/away", [location = other.url(scheme)](const HttpRequestRecord&) {
            HttpReply r = HttpReply::text(302, "moved", "text/plain");
            r.headers.emplace_back("Location", location);
            return r;
        });
        const auto response = get("/away");
        EXPECT_FALSE(response.ok());
        EXPECT_TRUE(response.body.empty());
    }
    // The failures above could also come from a connection that was made and then broke down; the
    // count rules that out.
    EXPECT_EQ(other.connections(), 0);

    // Drops the /away requests, so the count below is that of the loop alone.
    server.clearLog();
    server.handle("/loop", [](const HttpRequestRecord&) {
        HttpReply reply = HttpReply::text(302, "again", "text/plain");
        reply.headers.emplace_back("Location", "/loop");
        return reply;
    });
    const auto response = get("/loop");
    EXPECT_EQ(response.error, HttpError::Protocol) << response.errorText;
    EXPECT_EQ(server.requests().size(), 21u);  // the request and 20 redirects
}

TEST(HttpPercentEscape, EscapesAllButUnreserved) {
    EXPECT_EQ(platform::percentEscape("a-b.c_d~e"), "a-b.c_d~e");
    // Escapes work on UTF-8 bytes, so the one Chinese character becomes three, %E4%B8%AD. A space
    // gives %20 rather than a plus sign, and slash and ampersand are escaped too, which suits a
    // single query value but not a whole URL.
    EXPECT_EQ(platform::percentEscape("{\"k\":\"中 /&?\"}"), "%7B%22k%22%3A%22%E4%B8%AD%20%2F%26%3F%22%7D");
}

}  // namespace
