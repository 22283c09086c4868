// Feeds arbitrary bytes to every record parser: none may read past its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const records::ByteSpan in(data, size);
    const auto parsed = records::parseSecurityModuleResponse(in);
    // The text dictionary is built only from a text of exactly kId2TxtSize, so a response that
    // parses with some other text length exercises the parser alone.
    if (parsed.response && parsed.response->text.size() == records::kId2TxtSize)
        (void)records::createDcCardTextDictionary(parsed.response->text);
    for (auto check : {records::ResponseCheck::SerialGatt, records::ResponseCheck::Full})
        if (auto info = records::id2InfoFromSecurityModuleResponse(in, check)) (void)records::createId2Dictionary(*info);
    (void)records::securityModuleCheckByteOk(in);
    (void)records::parseId2Txt(in);
    (void)records::Id2Info::fromBytes(in);
    // The converted text goes back through utf8ToUtf16le, which then also gets the raw input,
    // where the bytes need not be valid UTF-8.
    const std::string text = records::utf16leToUtf8(in);
    (void)records::utf8ToUtf16le(text);
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    (void)records::utf8ToUtf16le(raw);
    (void)records::trimWhitespaceAndNewlines(raw);
    (void)records::GetNationalFromCode(raw);
    // No result is compared, so a fault shows only as a crash or sanitizer report.
    return 0;
}
