/*
 * Turns the start of a SHA-256, raw or in hex, into a URL-safe id, and names stored files from
 * that id and a type's extension; hex is decoded first and then takes the raw path, so both give
 * the same id.
 */
#include "image/ImageId.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {
// Bytes of the SHA-256 that make the id.
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kSha256Bytes = 32;
} // namespace

bool isImageId(std::string_view id)
{
    return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                      || c == '_';
           });
}

std::string idOfSha256(const unsigned char* sha256)
{
    // 16 bytes encode to 4 * 6 = 24 characters; the 25th is for the NUL that EVP_EncodeBlock
    // writes, which the resize cuts off.
    std::string text(4 * ((kIdBytes + 2) / 3) + 1, '\0');
    text.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), sha256, int(kIdBytes))));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    // The 24 characters end in two '=', so 22 remain, which is kIdLength.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

std::string idOfSha256Hex(std::string_view hex)
{
    if (hex.size() != 2 * kSha256Bytes)
        return {};
    // idOfSha256 reads only these 16 bytes, so the last 32 digits are not decoded.
    unsigned char bytes[kIdBytes];
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        // Lowercase only: "a3" gives 10 * 16 + 3 = 163, while "A3" makes the result empty.
        const auto nibble = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return {};
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return idOfSha256(bytes);
}

std::string storedName(std::string_view id, const ImageType& type)
{
    return std::string(id) + "." + std::string(type.extension);
}

std::vector<std::string> namesOfId(std::string_view id)
{
    std::vector<std::string> names;
    for (const ImageType& type : imageTypes())
        names.push_back(storedName(id, type));
    return names;
}
