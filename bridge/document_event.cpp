#include "bridge/document_event.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "bridge/page_host.h"

namespace bridge {

namespace {

// JSON allows U+2028 and U+2029 raw inside strings; script sources before
// ES2019 end a line there. Written as escapes, they stay inside the literal.
std::string scriptSafe(std::string json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(json[i]);
        }
    }
    return out;
}

}  // namespace

std::string documentEventScript(const std::string& event, const nlohmann::ordered_json& object) {
    return "zizar.fireDocumentEvent(" + scriptSafe(dumpJson(nlohmann::ordered_json(event))) + "," +
           scriptSafe(dumpJson(object)) + ")";
}

nlohmann::json singlePrecisionNumber(float value) {
    if (!std::isfinite(value)) return nullptr;
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value);
    *r.ptr = '\0';
    // The double nearest that text prints back as the same short text.
    return std::strtod(text, nullptr);
}

}  // namespace bridge
