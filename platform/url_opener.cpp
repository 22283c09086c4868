/*
 * Checks and takes apart URL text, and passes opened URLs to one of two installable handlers.
 * Outgoing URLs are checked first and reach the system handler inside the call; incoming ones
 * reach the application handler later, on the main queue. Both handlers sit behind one mutex,
 * which is held only to swap or copy them. The parsing functions share one scheme scanner and work
 * on views of the caller's text.
 */
#include "platform/url_opener.h"

#include <cstring>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace platform {

namespace {

struct Handlers {
    std::mutex mu;
    URLHandler system;
    URLHandler application;
};

Handlers& handlers() {
    static Handlers* h = new Handlers;
    return *h;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts. Setting bit 0x20 folds upper case to lower, so 'F' becomes
// 'f' and gives 15.
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Length of the scheme including its ":", or 0 when text starts with none.
std::size_t schemeLength(std::string_view text) {
    // For "tel:5" the result is 4; "a/b:c" gives 0, because the slash comes before any colon.
    if (text.empty() || !isAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i + 1;
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

}  // namespace

bool isAbsoluteURL(std::string_view text) {
    const std::size_t scheme = schemeLength(text);
    if (scheme == 0) return false;
    for (std::size_t i = scheme; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and are refused, not taken
        // as negative.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::strchr("<>\"\\^`{|}", c) != nullptr) return false;
        // Both digits must lie inside the text: in "a:%4" the percent is at 2 and the size is 4,
        // so 2 + 2 >= 4 refuses it.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
    }
    return true;
}

URLHandler setSystemURLHandler(URLHandler handler) {
    std::lock_guard<std::mutex> lock(handlers().mu);
    // After the swap the parameter holds the previous handler, which is what the caller gets back.
    std::swap(handlers().system, handler);
    return handler;
}

URLHandler setApplicationURLHandler(URLHandler handler) {
    std::lock_guard<std::mutex> lock(handlers().mu);
    std::swap(handlers().application, handler);
    return handler;
}

bool openURL(const std::string& url) {
    if (!isAbsoluteURL(url)) {
        logInfo("openURL: not a URL, nothing opened");
        return false;
    }
    // The handler is copied under the lock and called outside it, so it may itself open a URL or
    // install another handler without a deadlock.
    URLHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlers().mu);
        handler = handlers().system;
    }
    if (handler)
        handler(url);
    else
        logInfo("openURL: " + url);
    return true;
}

void openApplicationWithURL(const std::string& url) {
    // The URL is captured by value because the caller's string may be gone when the block runs.
    // The handler is looked up only then, so one installed in the meantime gets the URL.
    mainQueue().async([url] {
        URLHandler handler;
        {
            std::lock_guard<std::mutex> lock(handlers().mu);
            handler = handlers().application;
        }
        if (handler)
            handler(url);
        else
            logWarn("application opened with a URL, but nothing takes it: " + url);
    });
}

std::string urlScheme(std::string_view url) {
    const std::size_t n = schemeLength(url);
    return n == 0 ? std::string() : lower(url.substr(0, n - 1));
}

std::string urlHost(std::string_view url) {
    const std::size_t n = schemeLength(url);
    if (n == 0 || url.substr(n, 2) != "//") return std::string();
    std::string_view rest = url.substr(n + 2);
    // The path, query and fragment are cut off first, so an '@' or ':' in them cannot be taken for
    // part of the host. From "me@Shop:80/a" this leaves "me@Shop:80", and the result is "shop".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 host keeps its brackets and its inner colons. Without a closing bracket,
    // npos + 1 wraps to 0 and the host is empty.
    if (!rest.empty() && rest.front() == '[') return lower(rest.substr(0, rest.find(']') + 1));
    return lower(rest.substr(0, rest.find(':')));
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            // "%41" gives 4 * 16 + 1 = 65, an 'A'. Decoded bytes are not scanned again, so "%2541"
            // becomes "%41".
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool urlQueryValue(std::string_view url, std::string_view name, std::string* value) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // Names are compared as written, without decoding, and the first match wins. With "a=1&b",
        // asking for b finds no '=', so the whole pair is the name and the value is an empty
        // string. A null value pointer just tests for presence.
        if (pair.substr(0, eq) == name) {
            if (value) *value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

}  // namespace platform
