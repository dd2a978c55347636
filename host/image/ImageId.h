#pragma once

#include "image/ImageSniffer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Ids are this many characters of unpadded base64url: the first 16 bytes (128 bits) of the SHA-256.
inline constexpr std::size_t kIdLength = 22;
bool isImageId(std::string_view id);
// The id of bytes whose SHA-256 (32 bytes) this is.
std::string idOfSha256(const unsigned char* sha256);
// The same from the digest in hex, as an object store reports it; empty when it is not one.
std::string idOfSha256Hex(std::string_view hex);
// The name an image with this id and type is stored under ("<id>.png").
std::string storedName(std::string_view id, const ImageType& type);
// Every name an image with this id may be stored under, one for each type.
std::vector<std::string> namesOfId(std::string_view id);
