/*
 * Serves loopback HTTP through libmicrohttpd, whose connection threads call the free functions
 * below with a pointer to the shared Impl. A request starts in onUri, which allocates its Pending;
 * repeated onRequest calls then gather the body, log a record, run the path's handler and queue
 * the reply, and onCompleted frees the Pending. Bodies of misbehaving replies come from
 * readContent while the reply is being sent. Impl::mu guards the state shared with callers'
 * threads and is not held while a handler runs or the daemon stops. Socket watches and thread
 * parking alternate, so a virtual clock sees pending requests as work.
 */
#include "sim/servers/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/log.h"

namespace sim::servers {

namespace {

// Sizes are compared first because the three-iterator std::equal reads b as far as a reaches. The
// casts matter too: std::tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string HttpRequestRecord::header(const std::string& name) const {
    // The first match wins; further fields of the same name are found only in headers.
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::string();
}

HttpReply HttpReply::text(int status, std::string body, std::string contentType) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    // Set in the constructor only, so connection threads read it without mu.
    Options options;
    mutable std::mutex mu;
    std::condition_variable_any cv;  // stopping changed
    bool stopping = false;
    MHD_Daemon* daemon = nullptr;
    // 0 until the first successful start, then kept across stop() so that the next start binds the
    // same port.
    uint16_t boundPort = 0;
    std::map<std::string, HttpHandler> handlers;
    std::deque<HttpRequestRecord> log;
    std::deque<std::string> violations;
    // The listening socket, and each connection's socket between its
    // requests: a request waiting in them is work for a virtual clock although
    // libmicrohttpd's own threads will serve it. While a request is served the
    // connection's thread is tracked instead, so a reply that waits on the
    // clock (dripping, silent) is idle even when the client has hung up.
    std::unique_ptr<platform::activity::WatchInput> listenWatch;
    // Holds a socket from the connection's start notice to its close notice, so its watch can be
    // set up again after each request.
    std::map<MHD_Connection*, int> connectionFds;
    std::map<MHD_Connection*, std::unique_ptr<platform::activity::WatchInput>> connectionWatches;

    // Starts (fd known) or stops watching a connection's socket; the ended
    // watch is handed back so it is destroyed outside the lock.
    std::unique_ptr<platform::activity::WatchInput> watchConnection(MHD_Connection* c, bool on) {
        std::unique_ptr<platform::activity::WatchInput> ended;
        std::lock_guard<std::mutex> lock(mu);
        if (auto it = connectionWatches.find(c); it != connectionWatches.end()) {
            ended = std::move(it->second);
            connectionWatches.erase(it);
        }
        // Without a known fd, switching on does nothing, so a closed connection is not watched
        // again.
        if (auto fd = connectionFds.find(c); on && fd != connectionFds.end())
            connectionWatches[c] = std::make_unique<platform::activity::WatchInput>(fd->second);
        return ended;
    }

    void violation(const std::string& what) {
        // Takes mu itself, so callers must not hold it.
        std::lock_guard<std::mutex> lock(mu);
        if (violations.size() >= options.maxLoggedRequests) violations.pop_front();
        violations.push_back(what);
        platform::logWarn("sim http: " + what);
    }

    // Blocks until the server stops or d passes on the platform clock; true when stopping.
    bool waitForStop(std::optional<platform::Duration> d) {
        // The caller must not hold mu. The wait releases it while sleeping, which lets stop() set
        // the flag.
        std::unique_lock<std::mutex> lock(mu);
        if (!d) {
            platform::clock().wait(cv, lock, [this] { return stopping; });
            return true;
        }
        return platform::clock().waitFor(cv, lock, *d, [this] { return stopping; });
    }
};

namespace {

// One request while it arrives: its target as sent and its body.
struct Pending {
    // Taken from onUri because the URL passed to onRequest no longer has its query string.
    std::string target;
    std::string body;
    bool truncated = false;
    bool headersSeen = false;
};

// A request counts as work for a virtual clock from its first line until its
// reply has gone out: the connection's thread counts as a platform thread
// that is busy, and waits on the clock (a dripping or silent reply) make it
// idle while they last.
void* onUri(void* cls, const char* uri, MHD_Connection* connection) {
    // Built on the thread's first request and destroyed when the thread ends; with one thread per
    // connection, later keep-alive requests reuse it.
    thread_local platform::activity::TrackThread tracked;
    // The thread turns busy before its socket watch goes, leaving no moment in which the request
    // counts as idle. onCompleted mirrors this: it watches first, then parks.
    platform::activity::unpark();
    static_cast<HttpServer::Impl*>(cls)->watchConnection(connection, false);
    // libmicrohttpd hands this pointer to onRequest and onCompleted as the request context;
    // onCompleted deletes it.
    return new Pending{uri ? uri : "", {}, false, false};
}

void onCompleted(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*requestContext);
    *requestContext = nullptr;
    static_cast<HttpServer::Impl*>(cls)->watchConnection(connection, true);
    platform::activity::park();
}

void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(server->mu);
            server->connectionFds[connection] = info->connect_fd;
        }
        server->watchConnection(connection, true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(server->mu);
        // The fd is forgotten before the watch is dropped, so watchConnection cannot create a new
        // one for a socket about to close.
        server->connectionFds.erase(connection);
    }
    server->watchConnection(connection, false);
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<platform::HttpHeaders*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// Content of a misbehaving reply, read by libmicrohttpd on the connection's thread.
struct Content {
    // Keeps Impl alive for as long as the response can still call readContent.
    std::shared_ptr<HttpServer::Impl> server;
    HttpReply reply;
};

// pos counts the body bytes already delivered. The result is the number of bytes written to buf,
// or one of the library's end codes.
ssize_t readContent(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* c = static_cast<Content*>(cls);
    const HttpReply& r = c->reply;
    switch (r.mode) {
        case HttpReply::Mode::Generated: {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(max, r.generatedBytes - pos));
            std::memset(buf, 'x', n);
            return static_cast<ssize_t>(n);
        }
        case HttpReply::Mode::CloseMidBody: {
            // The full length was announced, so stopping here leaves the client short: of an
            // 11-byte body 5 bytes go out, then the error code closes the connection. A one-byte
            // body has half 0 and sends nothing of it.
            const uint64_t half = r.body.size() / 2;
            if (pos >= half) return MHD_CONTENT_READER_END_WITH_ERROR;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(max, half - pos));
            std::memcpy(buf, r.body.data() + pos, n);
            return static_cast<ssize_t>(n);
        }
        case HttpReply::Mode::Drip: {
            if (pos >= r.body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
            // No pause precedes the first byte, so 3 bytes at a 1 s interval take 2 s. A stop
            // during the pause breaks the reply off.
            if (pos > 0 && c->server->waitForStop(r.dripInterval)) return MHD_CONTENT_READER_END_WITH_ERROR;
            buf[0] = r.body[static_cast<size_t>(pos)];
            return 1;
        }
        default:
            return MHD_CONTENT_READER_END_OF_STREAM;
    }
}

void freeContent(void* cls) { delete static_cast<Content*>(cls); }

MHD_Result queue(MHD_Connection* connection, const HttpReply& reply, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result r = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Drops only this function's reference; a queued response is kept by the library until it has
    // been sent. If queuing failed, this frees it.
    MHD_destroy_response(response);
    return r;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                     const char* uploadData, size_t* uploadSize, void** requestContext) {
    auto* server = static_cast<HttpServer::Impl*>(cls);
    auto* pending = static_cast<Pending*>(*requestContext);
    if (pending == nullptr) return MHD_NO;
    // The library's first call brings only the headers. Returning without a reply makes it go on
    // to read the body, in further calls, before a last call with size 0.
    if (!pending->headersSeen) {
        pending->headersSeen = true;
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 1048576 and
        // 1048000 bytes held, room is 576: a 1000-byte chunk adds 576 bytes and marks the body
        // truncated.
        const std::size_t room = server->options.maxRequestBody - std::min(server->options.maxRequestBody, pending->body.size());
        if (*uploadSize > room) pending->truncated = true;
        // The size is zeroed afterwards to report the whole chunk as consumed, dropped bytes
        // included; otherwise the library would offer the rest again.
        pending->body.append(uploadData, std::min(room, *uploadSize));
        *uploadSize = 0;
        return MHD_YES;
    }

    HttpRequestRecord record;
    record.method = method ? method : "";
    record.version = version ? version : "";
    record.target = pending->target;
    // "/a?b=1" gives path "/a" and query "b=1". Without "?", q is npos and substr returns the
    // whole target.
    const auto q = record.target.find('?');
    record.path = record.target.substr(0, q);
    record.query = q == std::string::npos ? std::string() : record.target.substr(q + 1);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &record.headers);
    record.body = std::move(pending->body);
    record.bodyTruncated = pending->truncated;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET)
        record.clientPort = ntohs(reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_port);
    // Must come before the lock below, as violation() locks mu.
    if (record.bodyTruncated)
        server->violation(record.requestLine() + ": request body past " + std::to_string(server->options.maxRequestBody) +
                          " bytes");

    // The handler is copied under the lock and called after it, so it may itself call requests(),
    // handle() or addViolation(). Handlers can run at the same time on several connection threads.
    // The request is logged first, so a handler finds its own entry.
    HttpHandler handler;
    {
        std::lock_guard<std::mutex> lock(server->mu);
        if (server->log.size() >= server->options.maxLoggedRequests) server->log.pop_front();
        server->log.push_back(record);
        auto it = server->handlers.find(record.path);
        if (it != server->handlers.end()) handler = it->second;
    }
    HttpReply reply = handler ? handler(record) : HttpReply::text(404, "not found\n", "text/plain");

    switch (reply.mode) {
        case HttpReply::Mode::Normal:
            // The body must be copied: reply is a local that is gone before the library sends it.
            return queue(connection, reply,
                         MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY));
        case HttpReply::Mode::Silence:
            // Blocks this connection's thread until stop(); MHD_NO then closes the connection
            // without an answer.
            server->waitForStop(std::nullopt);
            return MHD_NO;
        case HttpReply::Mode::Generated:
        case HttpReply::Mode::CloseMidBody:
        case HttpReply::Mode::Drip: {
            const uint64_t size = reply.mode == HttpReply::Mode::Generated ? reply.generatedBytes : reply.body.size();
            auto* content = new Content{server->shared_from_this(), reply};
            // Drip uses a block size of 1 to match the single byte readContent returns per call;
            // the others use 32 KiB blocks.
            MHD_Response* response = MHD_create_response_from_callback(
                size, reply.mode == HttpReply::Mode::Drip ? 1 : 32 * 1024, readContent, content, freeContent);
            // Once a response exists it owns content and releases it through freeContent; without
            // one, nothing else would.
            if (response == nullptr) delete content;
            return queue(connection, reply, response);
        }
    }
    return MHD_NO;
}

}  // namespace

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string* error) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->daemon != nullptr) return true;
    // Reset for a restart, or silent and dripping replies would end at once.
    impl_->stopping = false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(impl_->boundPort != 0 ? impl_->boundPort : impl_->options.port);
    // The callbacks get a raw Impl pointer, which stays valid because the destructor calls stop().
    // The port argument 0 is overridden by the socket address option. mu is held throughout, so
    // early callbacks that need it wait until start() is done.
    impl_->daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr,
        onRequest, impl_.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address),
        MHD_OPTION_URI_LOG_CALLBACK, onUri, impl_.get(), MHD_OPTION_NOTIFY_COMPLETED, onCompleted, impl_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, onConnection, impl_.get(),
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, MHD_OPTION_CONNECTION_TIMEOUT, 300u, MHD_OPTION_END);
    if (impl_->daemon == nullptr) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        return false;
    }
    if (const MHD_DaemonInfo* listen = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_LISTEN_FD))
        impl_->listenWatch = std::make_unique<platform::activity::WatchInput>(listen->listen_fd);
    // With port 0 the system picks the port, so the real one is asked of the daemon.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    impl_->boundPort = info != nullptr ? info->port : ntohs(address.sin_port);
    return true;
}

void HttpServer::stop() {
    MHD_Daemon* daemon;
    std::unique_ptr<platform::activity::WatchInput> listenWatch;
    {
        // The daemon is taken out under the lock but stopped outside it. MHD_stop_daemon waits for
        // the connection threads, which need mu to leave waitForStop and to finish onCompleted.
        // Setting stopping first wakes blocked replies so those threads can end. For the same
        // reason a handler must not call stop(): it would wait for its own thread.
        std::lock_guard<std::mutex> lock(impl_->mu);
        listenWatch = std::move(impl_->listenWatch);
        daemon = impl_->daemon;
        impl_->daemon = nullptr;
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    if (daemon != nullptr) {
        listenWatch.reset();  // before the daemon closes the socket
        MHD_stop_daemon(daemon);
    }
}

bool HttpServer::isRunning() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->daemon != nullptr;
}

uint16_t HttpServer::port() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Still the last bound port after stop(); use isRunning() to learn whether it is listening.
    return impl_->boundPort;
}

std::string HttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HttpServer::handle(const std::string& path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces an earlier handler for the path, also while running; a request already being
    // handled keeps its copy. The key is matched against the still-escaped path.
    impl_->handlers[path] = std::move(handler);
}

std::vector<HttpRequestRecord> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

std::vector<std::string> HttpServer::requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : requests()) lines.push_back(r.requestLine());
    return lines;
}

std::vector<std::string> HttpServer::violations() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->violations.begin(), impl_->violations.end()};
}

void HttpServer::addViolation(const std::string& what) { impl_->violation(what); }

void HttpServer::clearLog() {
    // Handlers, port and open connections are left as they are.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log.clear();
    impl_->violations.clear();
}

}  // namespace sim::servers
