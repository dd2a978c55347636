/*
 * Hashes the bytes in one OpenSSL call, then writes each digest byte as two digits, high half
 * first: 0xA5 becomes "a5".
 */
#include "base/Sha256.h"

#include <openssl/evp.h>

std::string sha256Hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i)
        hex += {kHex[digest[i] >> 4], kHex[digest[i] & 0xF]};
    return hex;
}
