#pragma once

#include <optional>
#include <string>
#include <string_view>

// The random codes of a claim, as its delete link carries them: an id that names it (128 random bits) and a secret
// that proves its holder may delete it (256 random bits), both base64url without padding. The host keeps only the
// secret's SHA-256.
class ClaimCodes {
public:
    static constexpr std::size_t kIdLength = 22;
    static constexpr std::size_t kSecretLength = 43;

    // Fresh codes from OpenSSL's generator; nothing when it has no randomness to give.
    static std::optional<std::string> newId();
    static std::optional<std::string> newSecret();

    static bool isId(std::string_view text) { return text.size() == kIdLength && isBase64Url(text); }
    static bool isSecret(std::string_view text) { return text.size() == kSecretLength && isBase64Url(text); }
    // The secret's SHA-256 in lowercase hex, as a claim keeps it.
    static std::string hashOf(std::string_view secret);
    // Whether the secret is the one whose hash is kept, compared in constant time.
    static bool matches(std::string_view secret, std::string_view keptHash);

private:
    static bool isBase64Url(std::string_view text);
    static std::optional<std::string> random(std::size_t bytes, std::size_t length);
};
