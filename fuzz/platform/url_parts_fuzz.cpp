// Texts anyone can hand the application as a URL (a page's link, another
// application's return URL): the opener's check and the URL parts never
// crash, and what the check accepts is plain printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/url_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (platform::isAbsoluteURL(text)) {
        for (unsigned char c : text)
            if (c <= 0x20 || c >= 0x7f) __builtin_trap();
        if (platform::urlScheme(text).empty()) __builtin_trap();
    }
    (void)platform::urlHost(text);
    std::string value;
    if (platform::urlQueryValue(text, "payment", &value) && value.size() > text.size()) __builtin_trap();
    if (platform::percentDecode(text).size() > text.size()) __builtin_trap();
    return 0;
}
