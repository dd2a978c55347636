#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// JPEG, PNG, GIF, BMP, PSD or WebP, judged by magic numbers alone; nothing for anything else.
std::optional<ImageType> sniffImage(const unsigned char* data, std::size_t size);

// The extension that sniffImage gives some type, or nothing: names outside this set are never looked up on disk.
std::optional<ImageType> imageTypeOfExtension(std::string_view extension);
