#include "image/MetadataFilter.h"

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
namespace {
using Outcome = FilteredImage::Outcome;

// Larger Exif blocks are dropped without looking for an orientation in them: a JPEG's cannot pass 64 KiB, and no
// camera writes one this large into another format.
constexpr std::size_t kMaxExifBytes = 1024 * 1024;
constexpr unsigned kMinOrientation = 1;
constexpr unsigned kMaxOrientation = 8;

std::uint32_t bigEndian32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t littleEndian32(const unsigned char* p)
{
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

void appendBigEndian(std::string& out, std::uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xff);
}

void appendLittleEndian(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xff);
}

bool startsWith(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

template <std::size_t N> bool oneOf(std::string_view name, const std::string_view (&names)[N])
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A new Exif block (from the TIFF header on) that holds only the orientation of the given one: empty when it has
// none, or when it cannot be read.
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

// What the filter keeps: runs of the image's own bytes and new blocks, in order. Runs that meet are one part; past
// FilteredImage::kMaxParts parts it takes no more and says it is full.
class Output {
public:
    using Part = FilteredImage::Part;

    // A part of the image, in order.
    void keep(std::string_view part)
    {
        m_size += part.size();
        if (!m_parts.empty() && m_parts.back().added.empty()
            && m_parts.back().kept.data() + m_parts.back().kept.size() == part.data())
            m_parts.back().kept =
                std::string_view(m_parts.back().kept.data(), m_parts.back().kept.size() + part.size());
        else if (!full())
            m_parts.push_back({part, {}});
        else
            m_overflowed = true;
    }
    // New bytes; where they are, for changes later.
    std::size_t add(std::string bytes)
    {
        m_size += bytes.size();
        if (full()) {
            m_overflowed = true;
            return 0;
        }
        m_parts.push_back({{}, std::move(bytes)});
        return m_parts.size() - 1;
    }
    std::string& added(std::size_t part) { return m_parts[part].added; }
    std::size_t size() const { return m_size; }
    bool overflowed() const { return m_overflowed; }
    // Whether the parts, in order, are these very bytes.
    bool same(std::string_view image) const
    {
        if (m_size != image.size())
            return false;
        std::size_t at = 0;
        for (const Part& part : m_parts) {
            if (image.substr(at, part.bytes().size()) != part.bytes())
                return false;
            at += part.bytes().size();
        }
        return true;
    }
    std::vector<Part> take() { return std::move(m_parts); }

private:
    bool full() const { return m_parts.size() >= FilteredImage::kMaxParts; }

    std::vector<Part> m_parts;
    std::size_t m_size = 0;
    bool m_overflowed = false;
};

FilteredImage unreadable()
{
    return {Outcome::Unreadable, {}};
}

FilteredImage finished(std::string_view image, Output& out, bool changed)
{
    if (out.overflowed())
        return {Outcome::TooFragmented, {}};
    if (!changed || out.same(image))
        return {};
    return {Outcome::Stripped, out.take()};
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

// WebP's chunks inside an animation frame (ANMF), after its own header: the frame's image and alpha. Any other goes,
// and the frame is written anew around what is left. The frame comes with its pad byte, if any.
void keepFrame(std::string_view frame, std::string_view pad, Output& out, bool& changed)
{
    constexpr std::size_t kChunkHeader = 8;
    constexpr std::size_t kFrameHeader = 16;
    static constexpr std::string_view kFrameChunks[] = {"ALPH", "VP8 ", "VP8L"};
    const auto* data = reinterpret_cast<const unsigned char*>(frame.data());
    std::vector<std::string_view> kept;
    std::size_t keptSize = 0;
    bool dropped = false;
    for (std::size_t at = kChunkHeader + kFrameHeader; at < frame.size();) {
        if (frame.size() - at < kChunkHeader || frame.size() - at - kChunkHeader < littleEndian32(data + at + 4)) {
            dropped = true; // bytes that are no chunk of the frame: no image a decoder would show
            break;
        }
        const std::uint32_t length = littleEndian32(data + at + 4);
        const std::string_view chunk = frame.substr(at, kChunkHeader + length + (length & 1));
        at += chunk.size();
        if (oneOf(chunk.substr(0, 4), kFrameChunks)) {
            kept.push_back(chunk);
            keptSize += chunk.size();
        } else {
            dropped = true;
        }
    }
    if (!dropped) {
        out.keep(frame);
        out.keep(pad);
        return;
    }
    changed = true;
    const std::size_t length = kFrameHeader + keptSize;
    std::string header(frame.substr(0, 4));
    appendLittleEndian(header, std::uint32_t(length));
    header += frame.substr(kChunkHeader, kFrameHeader);
    out.add(std::move(header));
    for (const std::string_view chunk : kept)
        out.keep(chunk);
    if (length & 1)
        out.add(std::string(1, '\0'));
}

// WebP: RIFF chunks. Kept are the image, alpha, animation and ICC chunks, with only the image and alpha chunks inside
// each frame; EXIF is replaced by its orientation; every other chunk (XMP under any name, LIST, INFO, JUNK) goes, and
// the VP8X header's flags are made to say what is left.
FilteredImage filterWebp(std::string_view image)
{
    constexpr std::size_t kRiffHeader = 12;
    constexpr std::size_t kChunkHeader = 8;
    constexpr std::size_t kFrameHeader = 16;
    constexpr unsigned char kIccFlag = 0x20, kExifFlag = 0x08, kXmpFlag = 0x04;
    static constexpr std::string_view kImageChunks[] = {"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ICCP"};
    const auto* data = reinterpret_cast<const unsigned char*>(image.data());
    if (image.size() < kRiffHeader || !startsWith(image, "RIFF") || image.substr(8, 4) != "WEBP")
        return unreadable();
    const std::uint64_t riffEnd = std::uint64_t(littleEndian32(data + 4)) + 8;
    if (riffEnd > image.size() || riffEnd < kRiffHeader)
        return unreadable();
    const std::size_t size = std::size_t(riffEnd);
    Output out;
    const std::size_t header = out.add(std::string(image.substr(0, kRiffHeader)));
    bool changed = size < image.size(); // bytes past the RIFF are no part of the image
    bool exifKept = false;
    bool exifSeen = false;
    bool iccKept = false;
    std::optional<std::size_t> vp8x; // its part of the output
    std::size_t at = kRiffHeader;
    while (at < size && !out.overflowed()) {
        if (size - at < kChunkHeader)
            return unreadable();
        const std::string_view type = image.substr(at, 4);
        const std::uint32_t length = littleEndian32(data + at + 4);
        if (size - at - kChunkHeader < length)
            return unreadable();
        // An odd chunk has a pad byte, which a last chunk may lack.
        const std::size_t padded = std::min<std::size_t>(length + (length & 1), size - at - kChunkHeader);
        const std::string_view chunk = image.substr(at, kChunkHeader + padded);
        at += chunk.size();
        if (type == "EXIF") {
            std::string_view exif = chunk.substr(kChunkHeader, length);
            if (startsWith(exif, std::string_view("Exif\0\0", 6)))
                exif.remove_prefix(6); // some writers put the JPEG segment's prefix in too
            const std::string orientation = exifSeen ? std::string() : orientationOnly(exif);
            exifSeen = true;
            changed = changed || orientation.empty();
            if (orientation.empty())
                continue;
            std::string replaced(type);
            appendLittleEndian(replaced, std::uint32_t(orientation.size()));
            replaced += orientation;
            if (orientation.size() & 1)
                replaced += '\0';
            changed = changed || replaced != chunk;
            exifKept = true;
            out.add(std::move(replaced));
            continue;
        }
        if (type == "ANMF" && length >= kFrameHeader) {
            keepFrame(chunk.substr(0, kChunkHeader + length), chunk.substr(kChunkHeader + length), out, changed);
            continue;
        }
        if (!oneOf(type, kImageChunks)) {
            changed = true;
            continue;
        }
        iccKept = iccKept || type == "ICCP";
        if (type == "VP8X" && !vp8x && length >= 1)
            vp8x = out.add(std::string(chunk));
        else
            out.keep(chunk);
    }
    if (out.overflowed())
        return finished(image, out, changed);
    if (vp8x) {
        char& flags = out.added(*vp8x)[kChunkHeader];
        // A profile the header did not announce stays unannounced, since announcing it would change the colours.
        const unsigned char was = static_cast<unsigned char>(flags);
        const char agreeing =
            char((was & ~(kExifFlag | kXmpFlag | (iccKept ? 0 : kIccFlag))) | (exifKept ? kExifFlag : 0));
        changed = changed || agreeing != flags;
        flags = agreeing;
    }
    if (!changed)
        return {};
    if (out.size() - 8 > std::numeric_limits<std::uint32_t>::max())
        return unreadable();
    std::string riffSize;
    appendLittleEndian(riffSize, std::uint32_t(out.size() - 8));
    out.added(header).replace(4, 4, riffSize);
    return finished(image, out, changed);
}

// GIF: blocks. Kept are the images, graphic control extensions (delays, transparency) and the application
// extensions that loop an animation or carry its ICC profile; comments, plain text, XMP, Photoshop's IPTC and every
// other extension go. What follows the trailer goes.
FilteredImage filterGif(std::string_view image)
{
    constexpr std::size_t kScreenEnd = 13; // signature and logical screen descriptor
    constexpr std::size_t kImageDescriptor = 10;
    constexpr unsigned char kExtension = 0x21, kImage = 0x2c, kTrailer = 0x3b, kGraphicControl = 0xf9,
                            kApplication = 0xff;
    constexpr unsigned char kColourTable = 0x80, kTableSize = 0x07;
    // An application extension's first sub-block: its 11-byte name and authentication code.
    static constexpr std::string_view kKeptApplications[] = {"\x0bNETSCAPE2.0",
                                                             "\x0b"
                                                             "ANIMEXTS1.0",
                                                             "\x0bICCRGBG1012"};
    constexpr std::size_t kApplicationName = 12;
    const auto* data = reinterpret_cast<const unsigned char*>(image.data());
    const std::size_t size = image.size();
    if (size < kScreenEnd || (!startsWith(image, "GIF87a") && !startsWith(image, "GIF89a")))
        return unreadable();
    const auto tableBytes = [&](unsigned char packed) -> std::size_t {
        return (packed & kColourTable) ? 3 * (std::size_t(2) << (packed & kTableSize)) : 0;
    };
    // Past a run of data sub-blocks from at, or nothing when they run past the end.
    const auto subBlocksEnd = [&](std::size_t at) -> std::optional<std::size_t> {
        while (at < size && data[at] != 0)
            at += 1 + std::size_t(data[at]);
        if (at >= size)
            return std::nullopt;
        return at + 1;
    };
    std::size_t at = kScreenEnd + tableBytes(data[10]);
    if (at > size)
        return unreadable();
    Output out;
    out.keep(image.substr(0, at));
    bool changed = false;
    while (at < size && !out.overflowed()) {
        const std::size_t start = at;
        if (data[at] == kTrailer) {
            out.keep(image.substr(at, 1));
            return finished(image, out, changed || at + 1 < size);
        }
        std::optional<std::size_t> end;
        bool keep = true;
        if (data[at] == kExtension && size - at >= 2) {
            const unsigned char label = data[at + 1];
            end = subBlocksEnd(at + 2);
            const std::string_view name = image.substr(at + 2, kApplicationName);
            keep = label == kGraphicControl || (label == kApplication && oneOf(name, kKeptApplications));
        } else if (data[at] == kImage && size - at > kImageDescriptor) {
            const std::size_t pixels = at + kImageDescriptor + tableBytes(data[at + 9]) + 1; // past the LZW code size
            if (pixels <= size)
                end = subBlocksEnd(pixels);
        }
        if (!end)
            return unreadable();
        at = *end;
        if (keep)
            out.keep(image.substr(start, at - start));
        changed = changed || !keep;
    }
    return finished(image, out, changed);
}
} // namespace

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
