// libFuzzer entry for what the host reads itself from a request: the image sniffer and its header reader (the
// uploaded bytes), the Range header, entity-tag lists, log escaping and a network list. None may crash, hang or trip a
// sanitizer, and what they give back must hold together.
#include "base/AddressPolicy.h"
#include "base/LogText.h"
#include "http/ByteRange.h"
#include "http/EntityTag.h"
#include "image/ImageSniffer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (const auto type = sniffImage(data, size)) {
        if (!imageTypeOfExtension(type->extension) || type->mediaType.substr(0, 6) != "image/")
            std::abort();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::uint64_t fileSize : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(1000), ~std::uint64_t(0)}) {
        const ByteRange range = parseByteRange(text, fileSize);
        if (range.kind == ByteRange::Kind::Part && (range.first > range.last || range.last >= fileSize))
            std::abort();
        // What is asked of a store before the size is known starts where the part does.
        const auto start = rangeStartOf(text);
        if (start && start->first < fileSize && (range.kind != ByteRange::Kind::Part || range.first != start->first))
            std::abort();
    }
    (void)parseNetworks(text);
    if (entityTagListMatches(text, "\"AAAAAAAAAAAAAAAAAAAAAA\"", true)
        && !entityTagListMatches(text, "\"AAAAAAAAAAAAAAAAAAAAAA\"", false))
        std::abort(); // a strong match is always a weak one
    for (const char c : logText(text))
        if (c < 0x20 || c == 0x7f)
            std::abort();
    return 0;
}
