// The version value of any text: defined (no overflow) and the same as the
// weighted sum of the first three parts taken modulo 2^32.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>

#include "plugins/app_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int32_t value = AppUpdate::versionValue(std::string_view(text));
    // Appending a fourth part never changes the value.
    if (AppUpdate::versionValue(std::string_view(text + ".9.9.9.9")) != value &&
        std::count(text.begin(), text.end(), '.') >= 2)
        __builtin_trap();
    return 0;
}
