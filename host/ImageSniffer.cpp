/*
 * Recognises an image by the magic bytes at its start and reads width and height from fixed places
 * in its header. sniffImage tries the formats in turn and returns at the first match. JPEG alone
 * has no fixed place for its size, so jpegSized walks its segments through an ImageReader, either
 * the caller's or one over the bytes at hand. The lookups by extension use the same table of
 * types, whose entries have width and height 0.
 */
#include "ImageSniffer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace {
constexpr ImageType kJpeg{"jpg", "image/jpeg"};
constexpr ImageType kPng{"png", "image/png"};
constexpr ImageType kGif{"gif", "image/gif"};
constexpr ImageType kBmp{"bmp", "image/bmp"};
constexpr ImageType kPsd{"psd", "image/vnd.adobe.photoshop"};
constexpr ImageType kWebp{"webp", "image/webp"};
// A new format needs an entry here as well as a branch in sniffImage; without it
// imageTypeOfExtension does not know the extension and serveImage answers 404.
constexpr std::array kTypes{kJpeg, kPng, kGif, kBmp, kPsd, kWebp};

bool startsWith(const unsigned char* data, std::size_t size, std::string_view magic, std::size_t at = 0)
{
    // The length is compared first, so that memcmp never reads past the end of data.
    return size >= at + magic.size() && std::memcmp(data + at, magic.data(), magic.size()) == 0;
}

std::uint32_t be32(const unsigned char* p)
{
    // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would
    // not fit when moved up 24 bits.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t le16(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}

std::uint32_t le32(const unsigned char* p)
{
    return le16(p) | le16(p + 2) << 16;
}

std::uint32_t be16(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 8 | p[1];
}

// Works on a copy of the type, so the constants keep their zero sizes.
ImageType sized(ImageType type, std::uint32_t width, std::uint32_t height)
{
    type.width = width;
    type.height = height;
    return type;
}

// Markers a JPEG may carry before its frame header, at most; real files have a handful.
constexpr int kMaxJpegSegments = 1024;

bool isStartOfFrame(unsigned char marker)
{
    // C4, C8 and CC lie in the same range but are no frame headers: Huffman tables, a reserved
    // marker and arithmetic coding conditions.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments after the SOI marker to the first frame header, which holds the height and width.
ImageType jpegSized(const ImageReader& read)
{
    std::uint64_t at = 2;
    unsigned char bytes[9];
    // Fill bytes and markers without a length use up rounds too, so the loop ends after 1024 reads
    // whatever the file holds.
    for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
        if (read(at, bytes, 4) != 4 || bytes[0] != 0xFF)
            return kJpeg;
        const unsigned char marker = bytes[1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // markers without a length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) // end of image, or the scan began without a frame
            return kJpeg;
        if (isStartOfFrame(marker)) {
            if (read(at, bytes, 9) != 9)
                return kJpeg;
            // The frame header is FF, marker, two bytes of length, one of precision, then height
            // at 5 and width at 7.
            return sized(kJpeg, be16(bytes + 7), be16(bytes + 5));
        }
        // The length counts its own two bytes but not the marker's two. A segment at 2 with length
        // 16 ends at 2 + 2 + 16 = 20.
        at += 2 + be16(bytes + 2);
    }
    return kJpeg;
}

// A PNG's sizes are at most 2^31 - 1 and never 0.
constexpr std::uint32_t kMaxPngSide = 0x7FFFFFFF;
} // namespace

std::optional<ImageType> sniffImage(const unsigned char* data, std::size_t size, const ImageReader& readMore)
{
    using namespace std::string_view_literals;
    if (startsWith(data, size, "\xFF\xD8\xFF"sv)) {
        if (readMore)
            return jpegSized(readMore);
        return jpegSized([&](std::uint64_t offset, unsigned char* buffer, std::size_t wanted) -> std::size_t {
            // Past the end there is nothing to give, and size - offset below would wrap around.
            if (offset >= size)
                return 0;
            const std::size_t got = std::min<std::uint64_t>(wanted, size - offset);
            std::memcpy(buffer, data + offset, got);
            return got;
        });
    }
    if (startsWith(data, size, "\x89PNG\r\n\x1A\n"sv)) {
        // The first chunk's name stands at 12, after the signature and the chunk's length; width
        // and height fill 16 to 23, hence 24 bytes.
        if (size >= 24 && startsWith(data, size, "IHDR"sv, 12)) {
            const std::uint32_t width = be32(data + 16);
            const std::uint32_t height = be32(data + 20);
            if (width == 0 || height == 0 || width > kMaxPngSide || height > kMaxPngSide)
                return std::nullopt;
            return sized(kPng, width, height);
        }
        return kPng;
    }
    if (startsWith(data, size, "GIF87a"sv) || startsWith(data, size, "GIF89a"sv))
        return size >= 10 ? sized(kGif, le16(data + 6), le16(data + 8)) : kGif;
    // The height's last byte is at 25, so 26 bytes are needed; a shorter "BM" file matches nothing
    // and ends in nullopt.
    if (startsWith(data, size, "BM"sv) && size >= 26) {
        // The info header's size tells a real bitmap from any text that happens to start with "BM".
        const std::uint32_t infoSize = le32(data + 14);
        if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 64 && infoSize != 108
            && infoSize != 124)
            return std::nullopt;
        if (infoSize == 12)
            return sized(kBmp, le16(data + 18), le16(data + 20));
        // Signed: a negative height means rows run top-down; a width of zero or less is no bitmap.
        const auto width = std::int32_t(le32(data + 18));
        const auto height = std::int32_t(le32(data + 22));
        // INT32_MIN is refused because its negation below would overflow.
        if (width <= 0 || height == 0 || height == INT32_MIN)
            return std::nullopt;
        return sized(kBmp, std::uint32_t(width), std::uint32_t(height < 0 ? -height : height));
    }
    // The literal contains a zero byte, which the sv suffix keeps in its length. Height comes
    // before width in this header.
    if (startsWith(data, size, "8BPS\x00\x01"sv))
        return size >= 22 ? sized(kPsd, be32(data + 18), be32(data + 14)) : kPsd;
    if (startsWith(data, size, "RIFF"sv) && startsWith(data, size, "WEBP"sv, 8)) {
        if (size >= 30 && startsWith(data, size, "VP8X"sv, 12)) {
            const auto le24 = [&](std::size_t at) { return le16(data + at) | std::uint32_t(data[at + 2]) << 16; };
            // The canvas sizes are stored less one in 24 bits: 7F 07 00 is 1919, so the width is
            // 1920.
            return sized(kWebp, le24(24) + 1, le24(27) + 1);
        }
        // The low 14 bits are the size; the upper two hold a scaling hint and are masked off.
        if (size >= 30 && startsWith(data, size, "VP8 "sv, 12))
            return sized(kWebp, le16(data + 26) & 0x3FFF, le16(data + 28) & 0x3FFF);
        if (size >= 25 && startsWith(data, size, "VP8L"sv, 12)) {
            const std::uint32_t bits = le32(data + 21);
            // Two 14-bit sizes, each stored less one, are packed side by side from bit 0: width
            // first, then height.
            return sized(kWebp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
        }
        return kWebp;
    }
    return std::nullopt;
}

std::span<const ImageType> imageTypes()
{
    return kTypes;
}

// The comparison is exact, so "PNG" and "jpeg" find nothing.
std::optional<ImageType> imageTypeOfExtension(std::string_view extension)
{
    for (const ImageType& type : kTypes)
        if (type.extension == extension)
            return type;
    return std::nullopt;
}
