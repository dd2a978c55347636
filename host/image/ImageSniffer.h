#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

// What the leading bytes of a file say it is. Only these types are ever stored or served; pixels are never decoded.
struct ImageType {
    std::string_view extension; // without the dot: "png"
    std::string_view mediaType; // "image/png"
    std::uint32_t width = 0;    // 0 where the header does not say
    std::uint32_t height = 0;
};

// How many leading bytes the sniffer wants to see; it reads no further.
inline constexpr std::size_t kSniffBytes = 64;

// Reads up to size bytes at offset into buffer; how many it read.
using ImageReader = std::function<std::size_t(std::uint64_t offset, unsigned char* buffer, std::size_t size)>;

// JPEG, PNG, GIF, BMP, PSD or WebP, judged by magic numbers; nothing for anything else, or for a header that claims
// what its format cannot hold. The size comes from the header; a JPEG's sits in a frame header further on, and a GIF's
// frames each have their own, which readMore (when given) reads from the rest of the file; otherwise only the given
// bytes are searched.
std::optional<ImageType> sniffImage(const unsigned char* data, std::size_t size, const ImageReader& readMore = {});

// Every type sniffImage knows.
std::span<const ImageType> imageTypes();

// The extension that sniffImage gives some type, or nothing: names outside this set are never looked up on disk.
std::optional<ImageType> imageTypeOfExtension(std::string_view extension);
