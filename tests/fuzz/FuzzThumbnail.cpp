// libFuzzer entry for the thumbnail path: bytes through the sniffer and libvips, as a stored image's would go, with
// small limits so that a run stays quick. It may not crash, hang or trip a sanitizer; a thumbnail made is a WebP that
// fits a record.
#include "image/Thumbnailer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
// An image of more is refused before decoding, as the host refuses one past --max-pixels.
constexpr std::uint64_t kFuzzPixels = 4'000'000;
constexpr std::uint64_t kFuzzDecodedBytes = 64ULL * 1024 * 1024;
constexpr std::chrono::milliseconds kFuzzTimeLimit{2'000};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!Thumbnailer::startUp())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ThumbnailLimits limits;
    limits.maxPixels = kFuzzPixels;
    limits.maxDecodedBytes = kFuzzDecodedBytes;
    limits.timeLimit = kFuzzTimeLimit;
    const Thumbnail thumbnail = Thumbnailer(limits).make(std::string_view(reinterpret_cast<const char*>(data), size));
    if (thumbnail.outcome == Thumbnail::Outcome::Made
        && (thumbnail.webp.size() > Thumbnailer::kMaxBytes || !thumbnail.webp.starts_with("RIFF")))
        std::abort();
    if (thumbnail.outcome != Thumbnail::Outcome::Made && !thumbnail.webp.empty())
        std::abort();
    return 0;
}
