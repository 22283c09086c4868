// A small HTTP server on loopback for simulated services (libmicrohttpd, one
// thread per connection, so a reply that blocks holds only its own
// connection). Handlers are registered per path; every request is kept in a
// bounded log with its request line, header fields and body, and every rule a
// client broke in a bounded list of violations.
//
//   sim::servers::HttpServer server;               // port 0: chosen at start
//   server.handle("/service", [](const sim::servers::HttpRequestRecord& r) {
//       return sim::servers::HttpReply::text(200, "<ok/>", "text/xml; charset=utf-8");
//   });
//   server.start();
//   client.url = server.baseURL() + "/service";    // http://127.0.0.1:<port>
//   ... server.requestLines() == {"post /service HTTP/1.1"}
//
// The method token reaches the handler as the client sent it (a lower-case
// "post" stays "post"), and a body is read whatever the method.
// Replies can misbehave on purpose (HttpReply::Mode): say nothing, break off
// mid-body, drip the body byte by byte on the platform clock, or send a
// generated body of any size without holding it in memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http_client.h"

struct MHD_Daemon;

namespace sim::servers {

struct HttpRequestRecord {
    std::string method;   // as sent
    std::string target;   // the request target as sent: path and query, still escaped
    std::string path;     // target up to "?"
    std::string query;    // after "?" (escaped), "" when none
    std::string version;  // "HTTP/1.1"
    platform::HttpHeaders headers;
    std::string body;
    bool bodyTruncated = false;  // longer than Options::maxRequestBody
    uint16_t clientPort = 0;     // the client's end of the connection: requests sharing it share a connection

    std::string requestLine() const { return method + " " + target + " " + version; }
    std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct HttpReply {
    enum class Mode {
        Normal,        // status, headers and body
        Silence,       // no answer at all until the server stops
        CloseMidBody,  // announces the body's length, sends its first half, closes
        Drip,          // the body one byte each dripInterval (platform clock)
        Generated,     // generatedBytes of filler instead of body
    };
    int status = 200;
    platform::HttpHeaders headers;
    std::string body;
    Mode mode = Mode::Normal;
    platform::Duration dripInterval = std::chrono::seconds(1);
    std::size_t generatedBytes = 0;

    static HttpReply text(int status, std::string body, std::string contentType);
};

using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;

class HttpServer {
 public:
    struct Options {
        uint16_t port = 0;  // 0: any free port
        std::size_t maxLoggedRequests = 256;
        std::size_t maxRequestBody = 1 << 20;
    };
    HttpServer();
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on 127.0.0.1 (the port of the last start when one was bound
    // before, so a stopped server comes back where clients expect it).
    bool start(std::string* error = nullptr);
    // Stops listening (connections are then refused) and ends every
    // connection, silent and dripping ones included.
    void stop();
    bool isRunning() const;
    uint16_t port() const;
    std::string baseURL() const;  // "http://127.0.0.1:<port>"

    // Handler for requests whose path is exactly path; others get 404.
    void handle(const std::string& path, HttpHandler handler);

    std::vector<HttpRequestRecord> requests() const;
    std::vector<std::string> requestLines() const;
    std::vector<std::string> violations() const;
    // Adds a rule broken by a client (handlers of services call it).
    void addViolation(const std::string& what);
    void clearLog();

    struct Impl;

 private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim::servers
