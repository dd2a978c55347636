#include "image/MetadataWalk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace MetadataWalk {
namespace {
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

} // namespace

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
} // namespace MetadataWalk
