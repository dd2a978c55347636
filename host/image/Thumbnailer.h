#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What making one thumbnail may cost. Pixels are judged from the image's header before anything is decoded.
struct ThumbnailLimits {
    // Past this, the decoding is killed: no image of the host's sizes takes nearly as long on a core of its own.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{15'000};
    // Images that a decoder holds whole in memory (a GIF's canvas, an interlaced PNG, a progressive JPEG's
    // coefficients, an animated WebP's canvas, a bitmap in ImageMagick's cache) may need at most this much for it.
    // Others are read a few rows at a time, whatever their size.
    static constexpr std::uint64_t kDefaultMaxDecodedBytes = 256ULL * 1024 * 1024;

    std::uint64_t maxPixels = 0;
    std::uint64_t maxDecodedBytes = kDefaultMaxDecodedBytes;
    std::chrono::milliseconds timeLimit = kDefaultTimeLimit;
};

// A WebP thumbnail, or why there is none.
struct Thumbnail {
    enum class Outcome {
        Made,
        Unsupported,   // a type that gets no thumbnail (PSD), or not an image at all
        Unreadable,    // the decoder gave up on it
        TooManyPixels, // past maxPixels, or past maxDecodedBytes for a decoder that holds it whole
        TooSlow,       // killed at the time limit
    };
    Outcome outcome = Outcome::Unreadable;
    std::string webp;
};

// Makes thumbnails with libvips: at most kLongestSide pixels on the longer side, never enlarged, turned as the image's
// orientation says, the first frame of an animation, in WebP without metadata and at most kMaxBytes long. libvips
// reads only what the host accepts, each type with the one decoder meant for it.
class Thumbnailer {
public:
    static constexpr int kLongestSide = 320;
    // The thumbnail is kept as a small record beside the image, whose values are at most this long.
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    // Starts libvips for the process, before any thread that makes thumbnails; false, with the reason in *error, when
    // it cannot. Later calls do nothing.
    static bool startUp(std::string* error = nullptr);
    // Whether an image of this type (the sniffer's extension) can have a thumbnail.
    static bool supports(std::string_view extension);

    explicit Thumbnailer(ThumbnailLimits limits);

    // The thumbnail of an image's stored bytes. Safe on several threads at once.
    Thumbnail make(std::string_view image) const;

private:
    const ThumbnailLimits m_limits;
};
