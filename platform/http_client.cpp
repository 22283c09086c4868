#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/log.h"
#include "platform/settings.h"

namespace platform {

namespace {

// Header fields of one response are bounded too: a peer sending endless
// header lines fails the request instead of growing memory.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr long kMaxRedirects = 20;
// The longest single wait: a stalled moment of a busy peer then costs at most
// this much of the request's time on a driven clock.
constexpr Duration kPollStep = std::chrono::seconds(1);

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* easy = nullptr;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    std::size_t headerBytes = 0;
    HttpHeaders headers;
    std::string body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > t->maxBody - t->body.size()) {
        t->tooLarge = true;
        return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    if (t->body.empty()) {
        // The announced length, within the bound, in one allocation.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            t->body.reserve(std::min(static_cast<std::size_t>(length), t->maxBody));
    }
    t->body.append(data, n);
    return n;
}

std::string trimmed(std::string s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    return s.substr(i);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->headerBytes += n;
    if (t->headerBytes > kMaxHeaderBytes) {
        t->headersTooLarge = true;
        return 0;
    }
    const std::string line = trimmed(std::string(data, n));
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim 1xx): keep only the last one's fields.
        t->headers.clear();
        t->headerBytes = n;
    } else if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
        t->headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    return n;
}

// The sockets libcurl wants watched and the time it wants to be called back.
struct Watch {
    std::map<curl_socket_t, int> sockets;  // socket -> CURL_POLL_*
    TimePoint timer = kForever;
};

int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* w = static_cast<Watch*>(user);
    if (w == nullptr) return 0;  // between requests: nothing is watched
    if (what == CURL_POLL_REMOVE)
        w->sockets.erase(socket);
    else
        w->sockets[socket] = what;
    return 0;
}

int onTimer(CURLM*, long ms, void* user) {
    auto* w = static_cast<Watch*>(user);
    if (w == nullptr) return 0;
    w->timer = ms < 0 ? kForever : clock().now() + std::chrono::milliseconds(ms);
    return 0;
}

// An HTTP method token: visible characters other than separators.
bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127) return false;
        if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
    }
    return true;
}

HttpError classify(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return HttpError::None;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
            return HttpError::BadRequest;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SEND_ERROR:
            return HttpError::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Timeout;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpError::TooLarge;
        default:
            return HttpError::Protocol;
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One easy and one multi handle per thread, kept between its requests: the
// multi handle keeps the thread's idle connections, so the next request to
// the same server goes out on the open connection (HTTP/1.1 keep-alive)
// instead of setting up a new one. A connection a request gave up on
// (time-out, oversized body, error) is closed, never reused.
struct ThreadHandles {
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
};

ThreadHandles& threadHandles() {
    thread_local ThreadHandles handles;
    return handles;
}

// Detaches the easy handle from the multi handle when a request ends, and
// drops the options pointing at the request's own buffers and callbacks.
struct HandleReleaser {
    CURL* easy;
    CURLM* multi;
    ~HandleReleaser() {
        curl_multi_remove_handle(multi, easy);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
        curl_easy_reset(easy);
    }
};

HttpResponse failure(HttpError error, std::string text) {
    HttpResponse r;
    r.error = error;
    r.errorText = std::move(text);
    return r;
}

}  // namespace

const char* httpErrorName(HttpError error) {
    switch (error) {
        case HttpError::None: return "none";
        case HttpError::BadRequest: return "bad request";
        case HttpError::Connect: return "connection failed";
        case HttpError::Timeout: return "timed out";
        case HttpError::TooLarge: return "response too large";
        case HttpError::Protocol: return "protocol error";
    }
    return "unknown";
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return std::nullopt;
}

namespace {
// Declared, so the settings file's keys are known at start-up.
const SettingDeclaration kHttpTimeoutDeclared{kHttpTimeoutSetting, kHttpTimeoutDefaultSeconds, {0, 86400, false, true}};
const SettingDeclaration kHttpMaxBodyDeclared{kHttpMaxBodySetting, kHttpMaxBodyDefault, {0, 1073741824, true}};
}  // namespace

void registerHttpSettings() {
    Settings& s = settings();
    if (!s.contains(kHttpTimeoutSetting)) s.registerDefault(kHttpTimeoutSetting, kHttpTimeoutDefaultSeconds);
    if (!s.contains(kHttpMaxBodySetting)) s.registerDefault(kHttpMaxBodySetting, kHttpMaxBodyDefault);
}

namespace {

// Out of range or of another type: warned once, the default applies.
Duration configuredTimeout() { return secondsF(settings().getDouble(kHttpTimeoutSetting, kHttpTimeoutDefaultSeconds)); }

std::size_t configuredMaxBody() {
    return static_cast<std::size_t>(settings().getInt(kHttpMaxBodySetting, kHttpMaxBodyDefault));
}

}  // namespace

HttpResponse sendSynchronousRequest(const HttpRequest& request) {
    initCurlOnce();
    registerHttpSettings();
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (request.url.empty()) return failure(HttpError::BadRequest, "no URL");
    if (!isToken(method)) return failure(HttpError::BadRequest, "the method is no HTTP token");
    for (const auto& [name, value] : request.headers)
        if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos)
            return failure(HttpError::BadRequest, "malformed header field");

    Duration timeout = configuredTimeout();
    if (request.timeout && *request.timeout < timeout) timeout = std::max(*request.timeout, Duration(0));
    const TimePoint deadline = deadlineAfter(timeout);

    Transfer transfer;
    transfer.maxBody = request.maxBodyBytes ? *request.maxBodyBytes : configuredMaxBody();

    ThreadHandles& handles = threadHandles();
    if (!handles.easy || !handles.multi) return failure(HttpError::BadRequest, "libcurl could not start a transfer");
    CURL* e = handles.easy.get();
    transfer.easy = e;
    // Every option of the last request goes; its connection stays open.
    curl_easy_reset(e);

    // "Expect:" with no value drops libcurl's "Expect: 100-continue".
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request.headers)
        if (list) list = curl_slist_append(list, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    if (!headers) return failure(HttpError::BadRequest, "out of memory");

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Loopback never goes through a proxy named in the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBody));
    if (method == "GET" && request.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && request.body.empty()) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Watch watch;
    CURLM* m = handles.multi.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &watch);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, &watch);
    // Declared after everything the handles point at, so it runs first.
    const HandleReleaser release{e, m};
    if (curl_multi_add_handle(m, e) != CURLM_OK) return failure(HttpError::BadRequest, "libcurl refused the transfer");

    int running = 1;
    bool timedOut = false;
    curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    while (running > 0) {
        const TimePoint now = clock().now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        if (watch.timer <= now) {
            watch.timer = kForever;
            curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
            continue;
        }
        std::vector<pollfd> fds;
        fds.reserve(watch.sockets.size());
        for (const auto& [socket, what] : watch.sockets) {
            short events = 0;
            if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
            if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
            fds.push_back({socket, events, 0});
        }
        const TimePoint wake = std::min({deadline, watch.timer, now + kPollStep});
        const int ready = clock().poll(fds.data(), static_cast<nfds_t>(fds.size()), wake);
        if (ready < 0 && errno != EINTR) {
            return failure(HttpError::Protocol, std::string("poll: ") + std::strerror(errno));
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            int flags = 0;
            if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
            if (p.revents & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
            curl_multi_socket_action(m, p.fd, flags, &running);
        }
    }

    CURLcode code = CURLE_OK;
    if (timedOut) {
        code = CURLE_OPERATION_TIMEDOUT;
    } else {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }

    HttpResponse response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    if (char* url = nullptr; curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        response.effectiveURL = url;

    response.error = classify(code);
    if (transfer.tooLarge) response.error = HttpError::TooLarge;
    if (transfer.headersTooLarge) response.error = HttpError::TooLarge;
    if (response.error != HttpError::None) {
        response.errorText = timedOut ? "the request took longer than its time-out"
                             : errorBuffer[0] ? std::string(errorBuffer)
                                              : std::string(curl_easy_strerror(code));
        // A failed request has no response: nothing partial is handed on.
        response.status = timedOut ? 0 : response.status;
        response.headers.clear();
        response.body.clear();
        return response;
    }
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

std::string percentEscape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace platform
