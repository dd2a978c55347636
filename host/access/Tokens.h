#pragma once

#include "store/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Named tokens that log a user in, kept in the store's records where every host on the store sees them, and only as
// the SHA-256 of the token: "tokens/<hex>" holds what the token is (JSON), "token-uses/<hex>" when it was last used,
// apart, so that a host noting a use can never bring back a token revoked meanwhile.
class Tokens {
public:
    // A token: this prefix, then 256 random bits in base64url (43 characters); only URL-safe characters.
    static constexpr std::string_view kPrefix = "bvt_";
    static constexpr std::size_t kRandomBytes = 32;
    static constexpr std::size_t kLength = 4 + 43;
    // The id that list and revoke name a token by: 72 random bits in base64url, not derived from the token.
    static constexpr std::size_t kIdBytes = 9;
    // Tokens listed at most, so that a list is a bounded walk.
    static constexpr std::size_t kMaxTokens = 10'000;
    static constexpr std::size_t kMaxNameBytes = 100;
    static constexpr std::size_t kMaxUserBytes = 255;

    struct Token {
        std::string id;
        std::string user;
        std::string name;
        std::int64_t created = 0;            // Unix seconds
        std::optional<std::int64_t> expires; // Unix seconds; none: never
        std::optional<std::int64_t> lastUse; // Unix seconds; none: never used
        std::string hash;                    // the record's, not the token

        bool expiredAt(std::int64_t now) const { return expires && now >= *expires; }
    };
    struct Issued {
        std::string token; // shown once
        Token record;
    };

    explicit Tokens(Records& records);

    // Whether text has a token's shape; nothing else is looked up.
    static bool wellFormed(std::string_view text);
    // The SHA-256 of a token in lowercase hex: its record's name.
    static std::string hashOf(std::string_view token);
    static std::int64_t now();

    // Makes a token for the user; expiresInDays 0: never.
    std::variant<Issued, HostError> add(const std::string& user, const std::string& name, unsigned expiresInDays);
    // The token's record, or nothing when there is none (wrong or revoked).
    std::variant<std::optional<Token>, HostError> find(std::string_view token) const;
    // Every token, or a user's, ordered by creation; with their last use, which costs a read more for each.
    std::variant<std::vector<Token>, HostError> list(std::optional<std::string> user = std::nullopt,
                                                     bool withUses = true) const;
    // Ends the token with this id: false when there is none.
    std::variant<bool, HostError> revoke(const std::string& id);
    // Ends a token found by list().
    std::optional<HostError> revoke(const Token& token);
    // Notes a use of the token whose record hash is this.
    std::optional<HostError> noteUse(const std::string& hash, std::int64_t when);

private:
    static std::string json(const Token& token);
    static std::optional<Token> parse(std::string_view text, std::string hash);

    Records& m_records;
};
