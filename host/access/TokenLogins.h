#pragma once

#include "access/Logins.h"
#include "access/Tokens.h"
#include "base/BackgroundLoop.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class Store;

// Logins with a token (Authorization: Bearer) on a serving host. A token is looked up in the store by its SHA-256,
// which costs an attacker's guess as little as it costs us; what was found is kept a moment, so that a token in use
// costs no store call per request, yet a revoke or an expiry on any host applies here within kFresh. A wrong, expired
// or revoked token is a failed login of the client, with the same limit as passwords. Uses are written to the store
// off the request's path, at most once a minute per token.
class TokenLogins {
public:
    static constexpr std::chrono::seconds kFresh{2};
    static constexpr std::chrono::seconds kUseEvery{60};
    // Answers kept; past it they are looked up afresh.
    static constexpr std::size_t kMaxKept = 4096;
    // How often the uses noted are written.
    static constexpr std::chrono::seconds kWriteUses{5};

    TokenLogins(Store& store, Logins& logins);
    ~TokenLogins();

    // What can be told without the store: a client locked out, a text that is no token, a token looked up a moment
    // ago; nothing when only check() can tell.
    std::optional<Logins::Outcome> quickCheck(const std::string& token, const std::string& client);
    // Looks the token up in the store when it must. May wait on the store.
    Logins::Outcome check(const std::string& token, const std::string& client);
    // The user of a token that a check just let in; nothing when it is not known here.
    std::optional<std::string> userOf(const std::string& token);

private:
    struct Kept {
        std::optional<Tokens::Token> token;
        std::chrono::steady_clock::time_point at;
    };
    // The outcome for a token as found (or not), noting a failure or a use.
    Logins::Outcome judge(const std::optional<Tokens::Token>& token, const std::string& client);
    void writeUses();

    Tokens m_tokens;
    Logins& m_logins;
    std::mutex m_mutex;
    std::unordered_map<std::string, Kept> m_kept; // by the token's hash
    std::map<std::string, std::int64_t> m_usesToWrite;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_usesWritten;
    // Last: it stops first.
    std::unique_ptr<BackgroundLoop> m_writer;
};
