#include "image/ImageSniffer.h"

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
constexpr std::array kTypes{kJpeg, kPng, kGif, kBmp, kPsd, kWebp};

bool startsWith(const unsigned char* data, std::size_t size, std::string_view magic, std::size_t at = 0)
{
    return size >= at + magic.size() && std::memcmp(data + at, magic.data(), magic.size()) == 0;
}

std::uint32_t be32(const unsigned char* p)
{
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

ImageType sized(ImageType type, std::uint32_t width, std::uint32_t height)
{
    type.width = width;
    type.height = height;
    return type;
}

// Reads a file front to back through an ImageReader, a block at a time, for walks that take a byte at a time.
class ByteCursor {
public:
    ByteCursor(const ImageReader& read, std::uint64_t at)
        : m_read(read)
        , m_at(at)
    {}

    // The next byte, or -1 at the end of the file.
    int next()
    {
        if (m_used == m_filled) {
            m_start = m_at;
            m_used = 0;
            m_filled = m_read(m_at, m_block.data(), m_block.size());
            if (m_filled == 0)
                return -1;
        }
        ++m_at;
        return m_block[m_used++];
    }

    bool read(unsigned char* out, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const int byte = next();
            if (byte < 0)
                return false;
            out[i] = static_cast<unsigned char>(byte);
        }
        return true;
    }

    void skip(std::uint64_t size)
    {
        m_at += size;
        if (m_at - m_start < m_filled) {
            m_used = m_at - m_start;
        } else {
            m_used = m_filled = 0;
        }
    }

private:
    const ImageReader& m_read;
    std::uint64_t m_at;
    std::uint64_t m_start = 0;
    std::array<unsigned char, 4096> m_block{};
    std::size_t m_used = 0;
    std::size_t m_filled = 0;
};

bool isStartOfFrame(unsigned char marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments after the SOI marker to the first frame header, which holds the height and width. As decoders
// do, bytes between segments that are not a marker are skipped, and so are fill bytes: neither may hide the frame.
// Every step moves on, so the walk ends with the file.
ImageType jpegSized(const ImageReader& read)
{
    ByteCursor cursor(read, 2);
    unsigned char bytes[7];
    for (;;) {
        int byte = cursor.next();
        while (byte >= 0 && byte != 0xFF)
            byte = cursor.next();
        while (byte == 0xFF)
            byte = cursor.next();
        if (byte < 0)
            return kJpeg;
        const auto marker = static_cast<unsigned char>(byte);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) // markers without a length
            continue;
        if (marker == 0xD9 || marker == 0xDA) // end of image, or the scan began without a frame
            return kJpeg;
        if (!cursor.read(bytes, 2))
            return kJpeg;
        const std::uint32_t length = be16(bytes);
        if (isStartOfFrame(marker)) {
            if (length < 7 || !cursor.read(bytes + 2, 5))
                return kJpeg;
            return sized(kJpeg, be16(bytes + 5), be16(bytes + 3));
        }
        if (length < 2)
            return kJpeg;
        cursor.skip(length - 2);
    }
}

// A GIF's frames each have a size and a place of their own, and a decoder's canvas grows to hold them all: the size
// is the largest extent of the screen and every frame, read to the trailer or the first block that is no block.
ImageType gifSized(const ImageReader& read)
{
    unsigned char bytes[13];
    if (read(0, bytes, 13) != 13)
        return kGif;
    std::uint32_t width = le16(bytes + 6);
    std::uint32_t height = le16(bytes + 8);
    const auto colourTable = [](unsigned char flags) { return flags & 0x80 ? 3u << ((flags & 0x07) + 1) : 0u; };
    ByteCursor cursor(read, 13 + colourTable(bytes[10]));
    const auto skipSubBlocks = [&] {
        for (int size = cursor.next(); size > 0; size = cursor.next())
            cursor.skip(std::uint64_t(size));
    };
    for (;;) {
        const int block = cursor.next();
        if (block == 0x21) { // an extension: its label, then sub-blocks
            cursor.next();
            skipSubBlocks();
        } else if (block == 0x2C) { // a frame: place, size and flags, a colour table, the code size, sub-blocks
            if (!cursor.read(bytes, 9))
                break;
            width = std::max(width, le16(bytes) + le16(bytes + 4));
            height = std::max(height, le16(bytes + 2) + le16(bytes + 6));
            cursor.skip(colourTable(bytes[8]) + 1);
            skipSubBlocks();
        } else {
            break;
        }
    }
    return width && height ? sized(kGif, width, height) : kGif;
}

// A PNG's sizes are at most 2^31 - 1 and never 0.
constexpr std::uint32_t kMaxPngSide = 0x7FFFFFFF;
} // namespace

std::optional<ImageType> sniffImage(const unsigned char* data, std::size_t size, const ImageReader& readMore)
{
    using namespace std::string_view_literals;
    const ImageReader readHead = [&](std::uint64_t offset, unsigned char* buffer, std::size_t wanted) -> std::size_t {
        if (offset >= size)
            return 0;
        const std::size_t got = std::min<std::uint64_t>(wanted, size - offset);
        std::memcpy(buffer, data + offset, got);
        return got;
    };
    const ImageReader& read = readMore ? readMore : readHead;
    if (startsWith(data, size, "\xFF\xD8\xFF"sv))
        return jpegSized(read);
    if (startsWith(data, size, "\x89PNG\r\n\x1A\n"sv)) {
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
        return gifSized(read);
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
        if (width <= 0 || height == 0 || height == INT32_MIN)
            return std::nullopt;
        return sized(kBmp, std::uint32_t(width), std::uint32_t(height < 0 ? -height : height));
    }
    if (startsWith(data, size, "8BPS\x00\x01"sv))
        return size >= 22 ? sized(kPsd, be32(data + 18), be32(data + 14)) : kPsd;
    if (startsWith(data, size, "RIFF"sv) && startsWith(data, size, "WEBP"sv, 8)) {
        if (size >= 30 && startsWith(data, size, "VP8X"sv, 12)) {
            const auto le24 = [&](std::size_t at) { return le16(data + at) | std::uint32_t(data[at + 2]) << 16; };
            return sized(kWebp, le24(24) + 1, le24(27) + 1);
        }
        if (size >= 30 && startsWith(data, size, "VP8 "sv, 12))
            return sized(kWebp, le16(data + 26) & 0x3FFF, le16(data + 28) & 0x3FFF);
        if (size >= 25 && startsWith(data, size, "VP8L"sv, 12)) {
            const std::uint32_t bits = le32(data + 21);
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

std::optional<ImageType> imageTypeOfExtension(std::string_view extension)
{
    for (const ImageType& type : kTypes)
        if (type.extension == extension)
            return type;
    return std::nullopt;
}
