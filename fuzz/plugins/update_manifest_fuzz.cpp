// The update check's handling of a fetched body: any bytes give an answer
// (the local version alone or the full update answer), never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/app_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto answer = AppUpdate::updateAnswer(body, "1.0.0", "http://s.zizar.example/zqappi");
    if (!answer || answer->empty()) __builtin_trap();
    // An answer is either the local version alone or five fields.
    if (*answer != "1.0.0") {
        std::size_t bars = 0;
        for (char c : *answer) bars += c == '|';
        if (bars < 4 || answer->size() < 7 || answer->compare(answer->size() - 6, 6, "|1.0.0") != 0) __builtin_trap();
    }
    return 0;
}
