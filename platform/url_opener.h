// The system's URL handling, as the application sees it:
//  - openURL: the application asks the system to open a URL in the system's
//    own handler for it (the browser for web links, the mail or phone
//    application for "mailto:" and "tel:"), UIApplication's openURL:.
//  - openApplicationWithURL: another application (the payment application
//    returning) opens this application with a URL of its scheme.
// In this build both end in handlers that the host installs: the page host
// writes each opened URL as a line and hands application URLs to the
// application delegate. Without a handler the URL is only logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// True when text forms an absolute URL: a scheme (a letter, then letters,
// digits, "+", "-" or "."), then ":", then only characters a URL may hold
// (ASCII, no blanks, controls or "<>\"\\^`{|}", "%" followed by two hex
// digits).
bool isAbsoluteURL(std::string_view text);

// Opens url in the system's handler. Returns false (and opens nothing) when
// the text forms no absolute URL; true when it was handed to the system.
bool openURL(const std::string& url);

using URLHandler = std::function<void(const std::string& url)>;
// Where opened URLs go; returns the handler installed before. nullptr: log only.
URLHandler setSystemURLHandler(URLHandler handler);

// Opens this application with url, on the main queue (never inside the call).
void openApplicationWithURL(const std::string& url);
// Where application URLs go; returns the handler installed before.
URLHandler setApplicationURLHandler(URLHandler handler);

// The URL's scheme and host ("zizar://safepay/x" -> "zizar", "safepay"),
// lower-cased; empty when the text has none.
std::string urlScheme(std::string_view url);
std::string urlHost(std::string_view url);
// The value of the query parameter name, %-escapes decoded; nothing when absent.
bool urlQueryValue(std::string_view url, std::string_view name, std::string* value);
// Decodes %-escapes ("+" stays as it is); malformed escapes are kept as text.
std::string percentDecode(std::string_view text);

}  // namespace platform
