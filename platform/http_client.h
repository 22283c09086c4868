// Synchronous HTTP requests over libcurl (http and https, redirects followed),
// the platform's URL-loading stand-in. A request blocks the calling thread
// until the response is complete, the request fails, or the whole request has
// taken longer than its time-out on the platform clock: a server that answers
// slowly, byte by byte, cannot hold the caller longer than that.
//
//   platform::HttpRequest request;
//   request.url = "http://127.0.0.1:8080/service";
//   request.method = "post";                 // sent verbatim, case kept
//   request.body = envelope;
//   request.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
//   platform::HttpResponse response = platform::sendSynchronousRequest(request);
//   if (!response.ok()) logWarn(response.errorText);
//
// What goes on the wire: the request line with the method token and the URL
// exactly as given (escape it before), libcurl's own headers (Host, Accept,
// and Content-Length / Content-Type for a body) plus request.headers, never
// "Expect: 100-continue". The HTTP status is reported, never judged: an error
// status with a body is a completed request. A thread's requests to the same
// server share one open connection (HTTP/1.1 keep-alive), as a URL session
// does; a connection a request gave up on is closed.
//
// Settings (platform::settings()):
//   "http.timeoutSeconds"  60       limit on each whole request (connect, send,
//                                   redirects, receive); a request may ask for less
//   "http.maxBodyBytes"    8388608  largest response body kept; a longer body
//                                   fails the request (HttpError::TooLarge)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace platform {

inline constexpr const char* kHttpTimeoutSetting = "http.timeoutSeconds";
inline constexpr double kHttpTimeoutDefaultSeconds = 60;
inline constexpr const char* kHttpMaxBodySetting = "http.maxBodyBytes";
inline constexpr std::size_t kHttpMaxBodyDefault = 8u * 1024 * 1024;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;
    // The method token as it goes on the wire ("GET", "post", ...).
    std::string method = "GET";
    // Sent when not empty (or when the method is not GET/HEAD).
    std::string body;
    // Extra header fields; none by default.
    HttpHeaders headers;
    // Nothing: the "http.timeoutSeconds" setting. Larger values are cut to it.
    std::optional<Duration> timeout;
    // Nothing: the "http.maxBodyBytes" setting.
    std::optional<std::size_t> maxBodyBytes;
};

enum class HttpError {
    None = 0,
    BadRequest,   // no URL, or one libcurl refuses (unsupported scheme, ...)
    Connect,      // name not resolved, connection refused or reset, TLS failure
    Timeout,      // the whole request took longer than its time-out
    TooLarge,     // the response body passed the bound
    Protocol,     // the peer broke off mid-response or sent what is no HTTP
};

const char* httpErrorName(HttpError error);

struct HttpResponse {
    HttpError error = HttpError::None;
    std::string errorText;  // libcurl's description, for logs
    long status = 0;        // of the last response (after redirects); 0 when none
    HttpHeaders headers;    // header fields of the last response, in order
    std::string body;
    std::string effectiveURL;  // after redirects

    bool ok() const { return error == HttpError::None; }
    // First header field named name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

// Runs the request on the calling thread, waiting on the platform clock.
HttpResponse sendSynchronousRequest(const HttpRequest& request);

// Registers the settings above with their defaults (done by every request too).
void registerHttpSettings();

// %-escapes every byte of text outside the unreserved set (letters, digits,
// "-", ".", "_", "~"): a query value.
std::string percentEscape(const std::string& text);

}  // namespace platform
