#include "image/MetadataFilter.h"

#include "image/MetadataWalk.h"

#include <exiv2/error.hpp>
#include <exiv2/exif.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

// The containers are walked here, block by block, with nothing decoded; Exiv2 reads and writes the one structure
// inside them that needs a parser, the Exif (TIFF) block, for its orientation. Exiv2's own writers were not used:
// in Debian's 0.27 the PNG one moves Exif into a text chunk that browsers ignore (losing the orientation) and the
// JPEG one leaves all but the first comment and Exif segment, extended XMP and Photoshop's Exif and XMP resources.
namespace MetadataWalk {
std::string orientationOnly(std::string_view exif)
{
    if (exif.size() > kMaxExifBytes)
        return {};
    try {
        Exiv2::ExifData read;
        Exiv2::ByteOrder order = Exiv2::ExifParser::decode(read, reinterpret_cast<const Exiv2::byte*>(exif.data()),
                                                           std::uint32_t(exif.size()));
        const auto found = read.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (found == read.end() || found->count() != 1)
            return {};
        const long value = found->toLong();
        if (value < long(kMinOrientation) || value > long(kMaxOrientation))
            return {};
        Exiv2::ExifData kept;
        kept["Exif.Image.Orientation"] = std::uint16_t(value);
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, kept);
        return std::string(blob.begin(), blob.end());
    } catch (...) {
        return {}; // Exiv2 throws on what it cannot read; the block goes, and its orientation with it
    }
}

// JPEG: the segments before each scan. Kept are those a decoder needs (tables, frames, JFIF, ICC profile, Adobe's
// colour transform); every other application segment and comment goes, the Exif one replaced by its orientation.
// A marker that is neither (reserved, or a JPEG extension's) makes the file Unreadable. What follows the end of the
// image (further images that a multi-picture index pointed to, with their own Exif) goes.
FilteredImage filterJpeg(std::string_view image)
{
    constexpr unsigned char kSoi = 0xd8, kEoi = 0xd9, kSos = 0xda, kCom = 0xfe, kApp0 = 0xe0, kApp1 = 0xe1,
                            kApp2 = 0xe2, kApp14 = 0xee, kApp15 = 0xef, kRst0 = 0xd0, kRst7 = 0xd7, kTem = 0x01,
                            kSof0 = 0xc0, kJpg = 0xc8, kSof15 = 0xcf, kExp = 0xdf;
    constexpr std::size_t kMaxSegment = 0xffff;
    const auto* data = reinterpret_cast<const unsigned char*>(image.data());
    const std::size_t size = image.size();
    if (size < 4 || data[0] != 0xff || data[1] != kSoi)
        return unreadable();
    Output out;
    out.keep(image.substr(0, 2));
    bool changed = false;
    bool exifSeen = false;
    bool scanned = false;
    std::size_t at = 2;
    while (at < size && !out.overflowed()) {
        if (data[at] != 0xff)
            return unreadable();
        // Fill bytes before a marker go with it, so that what is kept stays one run.
        const std::size_t start = at;
        while (at < size && data[at] == 0xff)
            ++at;
        if (at == size)
            return unreadable();
        const unsigned char marker = data[at++];
        if (marker == kEoi) {
            out.keep(image.substr(start, at - start));
            changed = changed || at < size;
            return finished(image, out, changed);
        }
        if (marker == kTem || (marker >= kRst0 && marker <= kRst7)) {
            out.keep(image.substr(start, at - start));
            continue;
        }
        const bool application = marker == kCom || (marker >= kApp0 && marker <= kApp15);
        const bool decoded =
            (marker >= kSof0 && marker <= kSof15 && marker != kJpg) || (marker >= kSos && marker <= kExp);
        if (!application && !decoded)
            return unreadable();
        if (size - at < 2)
            return unreadable();
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        if (length < 2 || size - at < length)
            return unreadable();
        const std::string_view segment = image.substr(start, at - start + length);
        const std::string_view payload = image.substr(at + 2, length - 2);
        at += length;
        bool keep = true;
        if (marker == kApp1 && !exifSeen && startsWith(payload, std::string_view("Exif\0\0", 6))) {
            exifSeen = true;
            keep = false;
            const std::string orientation = orientationOnly(payload.substr(6));
            if (!orientation.empty() && orientation.size() + 8 <= kMaxSegment) {
                std::string replaced = "\xff\xe1";
                appendBigEndian(replaced, std::uint32_t(orientation.size() + 8), 2);
                replaced += std::string_view("Exif\0\0", 6);
                replaced += orientation;
                changed = changed || replaced != segment;
                out.add(std::move(replaced));
            } else {
                changed = true;
            }
        } else if (application) {
            keep = (marker == kApp0 && (startsWith(payload, {"JFIF\0", 5}) || startsWith(payload, {"JFXX\0", 5})))
                   || (marker == kApp2 && startsWith(payload, {"ICC_PROFILE\0", 12}))
                   || (marker == kApp14 && startsWith(payload, "Adobe"));
            changed = changed || !keep;
        }
        if (keep)
            out.keep(segment);
        if (marker != kSos)
            continue;
        scanned = true;
        // The entropy-coded data runs to the next marker: a 0xff not followed by a stuffed zero, a restart or a fill.
        std::size_t end = at;
        while (end < size) {
            const void* mark = std::memchr(data + end, 0xff, size - end);
            end = mark ? std::size_t(static_cast<const unsigned char*>(mark) - data) : size;
            if (end + 1 >= size) {
                end = size;
                break;
            }
            const unsigned char next = data[end + 1];
            if (next == 0 || (next >= kRst0 && next <= kRst7)) {
                end += 2;
                continue;
            }
            if (next == 0xff) {
                ++end;
                continue;
            }
            break;
        }
        out.keep(image.substr(at, end - at));
        at = end;
    }
    // Cut short: fine inside the image data, which comes after every segment, but not before it.
    return scanned || out.overflowed() ? finished(image, out, changed) : unreadable();
}

// PNG: chunks. Kept are the critical ones and those that change how the pixels look or move; eXIf is replaced by its
// orientation; every other ancillary chunk (text, Exif under other names, XMP, content credentials, time, private
// chunks) goes. A critical chunk the filter does not know makes the file Unreadable: no decoder could show it either.
// What follows IEND goes.
FilteredImage filterPng(std::string_view image)
{
    constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    constexpr std::size_t kChunkFrame = 12; // length, type, CRC
    constexpr std::uint32_t kMaxChunk = 0x7fffffff;
    constexpr unsigned char kAncillary = 0x20; // the case bit of the name's first letter
    static constexpr std::string_view kCritical[] = {"IHDR", "PLTE", "IDAT", "IEND"};
    static constexpr std::string_view kLooks[] = {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "pHYs",
                                                  "bKGD", "cICP", "mDCV", "cLLI", "acTL", "fcTL", "fdAT"};
    const auto* data = reinterpret_cast<const unsigned char*>(image.data());
    const std::size_t size = image.size();
    if (!startsWith(image, kSignature))
        return unreadable();
    Output out;
    out.keep(image.substr(0, kSignature.size()));
    bool changed = false;
    bool exifSeen = false;
    std::size_t at = kSignature.size();
    while (at < size && !out.overflowed()) {
        if (size - at < kChunkFrame)
            return unreadable();
        const std::uint32_t length = bigEndian32(data + at);
        if (length > kMaxChunk || size - at - kChunkFrame < length)
            return unreadable();
        const std::string_view type = image.substr(at + 4, 4);
        const bool ancillary = data[at + 4] & kAncillary;
        const std::string_view chunk = image.substr(at, length + kChunkFrame);
        at += chunk.size();
        if (type == "eXIf") {
            const std::string orientation = exifSeen ? std::string() : orientationOnly(chunk.substr(8, length));
            exifSeen = true;
            changed = changed || orientation.empty();
            if (orientation.empty())
                continue;
            std::string replaced;
            appendBigEndian(replaced, std::uint32_t(orientation.size()), 4);
            replaced += type;
            replaced += orientation;
            appendBigEndian(
                replaced,
                std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(replaced.data() + 4), uInt(replaced.size() - 4))),
                4);
            changed = changed || replaced != chunk;
            out.add(std::move(replaced));
            continue;
        }
        if (!oneOf(type, kCritical) && !oneOf(type, kLooks)) {
            if (!ancillary)
                return unreadable();
            changed = true;
            continue;
        }
        out.keep(chunk);
        if (type == "IEND")
            return finished(image, out, changed || at < size);
    }
    return finished(image, out, changed);
}
} // namespace MetadataWalk

std::string FilteredImage::joined() const
{
    std::size_t size = 0;
    for (const Part& part : parts)
        size += part.bytes().size();
    std::string joined;
    joined.reserve(size);
    for (const Part& part : parts)
        joined += part.bytes();
    return joined;
}

bool FilteredImage::write(const std::function<bool(std::string_view)>& sink) const
{
    std::string block;
    for (const Part& part : parts) {
        const std::string_view bytes = part.bytes();
        if (bytes.size() >= kWriteBlock) {
            if ((!block.empty() && !sink(block)) || !sink(bytes))
                return false;
            block.clear();
            continue;
        }
        block += bytes;
        if (block.size() >= kWriteBlock) {
            if (!sink(block))
                return false;
            block.clear();
        }
    }
    return block.empty() || sink(block);
}

FilteredImage filterMetadata(std::string_view image, std::string_view extension)
{
    static std::once_flag prepared;
    // Exiv2 writes its warnings about odd Exif to stderr; they would be a client's words in our log.
    std::call_once(prepared, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
    using namespace MetadataWalk;
    if (extension == "jpg")
        return filterJpeg(image);
    if (extension == "png")
        return filterPng(image);
    if (extension == "webp")
        return filterWebp(image);
    if (extension == "gif")
        return filterGif(image);
    return {};
}

bool filtersMetadata(std::string_view extension)
{
    return extension == "jpg" || extension == "png" || extension == "webp" || extension == "gif";
}
