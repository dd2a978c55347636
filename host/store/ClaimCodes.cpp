/*
 * Draws claim ids and secrets from OpenSSL's generator as URL-safe text, and checks a presented
 * secret against a kept hash. Both kinds of code come from `random`, which encodes the bytes and
 * cuts the padding off.
 */
#include "store/ClaimCodes.h"

#include "base/Sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

namespace {
// 16 and 32 bytes give 22 and 43 characters once the padding is off.
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kSecretBytes = 32;
} // namespace

std::optional<std::string> ClaimCodes::newId()
{
    return random(kIdBytes, kIdLength);
}

std::optional<std::string> ClaimCodes::newSecret()
{
    return random(kSecretBytes, kSecretLength);
}

std::optional<std::string> ClaimCodes::random(std::size_t bytes, std::size_t length)
{
    std::vector<unsigned char> drawn(bytes);
    if (RAND_bytes(drawn.data(), int(bytes)) != 1)
        return std::nullopt;
    // 16 bytes need 24 characters and 32 need 44, plus one for the NUL that EVP_EncodeBlock
    // writes.
    std::vector<unsigned char> text(4 * ((bytes + 2) / 3) + 1);
    EVP_EncodeBlock(text.data(), drawn.data(), int(bytes));
    OPENSSL_cleanse(drawn.data(), drawn.size());
    // Cutting to length drops the padding: 24 to 22 loses "==", 44 to 43 loses "=".
    std::string code(reinterpret_cast<const char*>(text.data()), length);
    OPENSSL_cleanse(text.data(), text.size());
    // base64 to its URL-safe alphabet, which needs no escaping in a link or a form.
    std::replace(code.begin(), code.end(), '+', '-');
    std::replace(code.begin(), code.end(), '/', '_');
    return code;
}

bool ClaimCodes::isBase64Url(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string ClaimCodes::hashOf(std::string_view secret)
{
    return sha256Hex(secret);
}

bool ClaimCodes::matches(std::string_view secret, std::string_view keptHash)
{
    const std::string hash = hashOf(secret);
    // The sizes are compared first, since CRYPTO_memcmp reads the same length from both; an empty
    // or cut-off hash never matches.
    return keptHash.size() == hash.size() && CRYPTO_memcmp(hash.data(), keptHash.data(), hash.size()) == 0;
}
