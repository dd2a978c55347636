#pragma once

#include "image/MetadataFilter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the filter's walks over the four formats share: numbers in their byte orders, the Exif block cut down to its
// orientation, and what is kept of an image. The walks of WebP and GIF are in MetadataWebpGif.cpp, the others in
// MetadataFilter.cpp.
namespace MetadataWalk {
using Outcome = FilteredImage::Outcome;

// Larger Exif blocks are dropped without looking for an orientation in them: a JPEG's cannot pass 64 KiB, and no
// camera writes one this large into another format.
constexpr std::size_t kMaxExifBytes = 1024 * 1024;
constexpr unsigned kMinOrientation = 1;
constexpr unsigned kMaxOrientation = 8;

inline std::uint32_t bigEndian32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

inline std::uint32_t littleEndian32(const unsigned char* p)
{
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

inline void appendBigEndian(std::string& out, std::uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xff);
}

inline void appendLittleEndian(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xff);
}

inline bool startsWith(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

template <std::size_t N> inline bool oneOf(std::string_view name, const std::string_view (&names)[N])
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A new Exif block (from the TIFF header on) that holds only the orientation of the given one: empty when it has
// none, or when it cannot be read.
std::string orientationOnly(std::string_view exif);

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

inline FilteredImage unreadable()
{
    return {Outcome::Unreadable, {}};
}

inline FilteredImage finished(std::string_view image, Output& out, bool changed)
{
    if (out.overflowed())
        return {Outcome::TooFragmented, {}};
    if (!changed || out.same(image))
        return {};
    return {Outcome::Stripped, out.take()};
}

FilteredImage filterJpeg(std::string_view image);
FilteredImage filterPng(std::string_view image);
FilteredImage filterWebp(std::string_view image);
FilteredImage filterGif(std::string_view image);
} // namespace MetadataWalk
