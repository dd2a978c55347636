/*
 * Turns a bearer token into a login outcome, with a short-lived cache in front of the store.
 * quickCheck answers from memory; check falls back to the store and fills the cache. Both end in
 * judge, which charges failures to the client's count in Logins and queues accepted uses for the
 * background loop to write. One mutex guards the cache and both use maps, and it is not held
 * during a store call.
 */
#include "access/TokenLogins.h"

#include "store/Store.h"

#include <cstdio>

TokenLogins::TokenLogins(Store& store, Logins& logins)
    : m_tokens(store.records())
    , m_logins(logins)
    , m_writer(std::make_unique<BackgroundLoop>(kWriteUses, [this] { writeUses(); }))
{}

TokenLogins::~TokenLogins()
{
    m_writer.reset();
}

std::optional<Logins::Outcome> TokenLogins::quickCheck(const std::string& token, const std::string& client)
{
    if (m_logins.clientLocked(client))
        return Logins::Outcome::TooManyFailures;
    // Text of the wrong shape counts as a failed login without a store call.
    if (!Tokens::wellFormed(token))
        return judge(std::nullopt, client);
    const std::string hash = Tokens::hashOf(token);
    std::optional<Tokens::Token> found;
    {
        std::lock_guard lock(m_mutex);
        const auto kept = m_kept.find(hash);
        if (kept == m_kept.end() || std::chrono::steady_clock::now() - kept->second.at >= kFresh)
            return std::nullopt;
        // Copied out because judge locks the same mutex, which is not recursive.
        found = kept->second.token;
    }
    return judge(found, client);
}

Logins::Outcome TokenLogins::check(const std::string& token, const std::string& client)
{
    if (const auto known = quickCheck(token, client))
        return *known;
    const auto asked = std::chrono::steady_clock::now();
    auto lookedUp = m_tokens.find(token);
    // A store fault is neither cached nor noted as a failure, so an outage locks no client out.
    if (const auto* failed = std::get_if<HostError>(&lookedUp)) {
        std::fprintf(stderr, "brenvast-host: cannot look a token up: %s\n", failed->message.c_str());
        return Logins::Outcome::Unavailable;
    }
    const auto& found = std::get<std::optional<Tokens::Token>>(lookedUp);
    {
        std::lock_guard lock(m_mutex);
        if (m_kept.size() >= kMaxKept)
            m_kept.clear();
        // As of when it was asked: a revoke that came while the store answered is seen at the next look.
        m_kept[Tokens::hashOf(token)] = Kept{found, asked};
    }
    return judge(found, client);
}

std::optional<std::string> TokenLogins::userOf(const std::string& token)
{
    if (!Tokens::wellFormed(token))
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto kept = m_kept.find(Tokens::hashOf(token));
    if (kept == m_kept.end() || !kept->second.token)
        return std::nullopt;
    return kept->second.token->user;
}

Logins::Outcome TokenLogins::judge(const std::optional<Tokens::Token>& token, const std::string& client)
{
    // Expiry is judged on every call, so a cached token stops working on time rather than up to
    // kFresh later.
    const std::int64_t now = Tokens::now();
    // A user taken out of the password file takes their tokens along.
    if (!token || token->expiredAt(now) || !m_logins.hasUser(token->user)) {
        m_logins.noteFailure(client);
        return Logins::Outcome::Rejected;
    }
    std::lock_guard lock(m_mutex);
    const auto steady = std::chrono::steady_clock::now();
    const auto written = m_usesWritten.find(token->hash);
    // With uses at 0, 30 and 60 seconds, the first and last are queued and the middle one is
    // skipped.
    if (written == m_usesWritten.end() || steady - written->second >= kUseEvery) {
        if (m_usesWritten.size() >= kMaxKept)
            m_usesWritten.clear();
        m_usesWritten[token->hash] = steady;
        m_usesToWrite[token->hash] = now;
    }
    return Logins::Outcome::Accepted;
}

void TokenLogins::writeUses()
{
    std::map<std::string, std::int64_t> uses;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out under the lock, so that logins need not wait for the store writes below.
        uses.swap(m_usesToWrite);
    }
    for (const auto& [hash, when] : uses)
        if (const auto failed = m_tokens.noteUse(hash, when))
            std::fprintf(stderr, "brenvast-host: cannot note a token's use: %s\n", failed->message.c_str());
}
