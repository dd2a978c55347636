// libFuzzer entry for the metadata filter, which walks every uploaded JPEG, PNG, WebP and GIF and hands their Exif
// blocks to Exiv2. It may not crash, hang or trip a sanitizer; what it gives back is never larger than what it was
// given, is the same whether joined or written in blocks, and has nothing more to lose when filtered again.
#include "image/MetadataFilter.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    for (const std::string_view extension : {"jpg", "png", "webp", "gif"}) {
        const FilteredImage filtered = filterMetadata(image, extension);
        if (filtered.outcome != FilteredImage::Outcome::Stripped) {
            if (!filtered.parts.empty())
                std::abort();
            continue;
        }
        const std::string bytes = filtered.joined();
        if (bytes.size() > size || bytes == image)
            std::abort();
        std::string written;
        if (!filtered.write([&](std::string_view block) {
                written += block;
                return true;
            })
            || written != bytes)
            std::abort();
        if (filterMetadata(bytes, extension).outcome != FilteredImage::Outcome::Unchanged)
            std::abort();
    }
    return 0;
}
