#include "access/Logins.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>

namespace {
// Verified passwords kept at most; past it the cache starts again.
constexpr std::size_t kMaxVerified = 4096;

bool strongScheme(std::string_view hash)
{
    for (const std::string_view prefix : {"$2a$", "$2b$", "$2y$", "$y$", "$6$"})
        if (hash.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

std::string schemeName(std::string_view hash)
{
    if (hash.substr(0, 6) == "$apr1$" || hash.substr(0, 3) == "$1$")
        return "MD5";
    if (hash.substr(0, 5) == "{SHA}")
        return "SHA-1";
    if (hash.substr(0, 3) == "$5$")
        return "SHA-256 crypt";
    if (hash.size() == 13)
        return "crypt/DES";
    return "plain text or an unknown scheme";
}
} // namespace

Logins::Logins(std::filesystem::path file, std::size_t maxFailureKeys)
    : m_file(std::move(file))
    , m_stamp(stampOf(m_file))
    , m_checked(std::chrono::steady_clock::now())
    , m_byClient(maxFailureKeys)
    , m_byUser(maxFailureKeys)
{
    // At the start a fault stops the host, so that a wrong file is found before anyone relies on it.
    Read first = read(m_file);
    if (!first.faults.empty())
        throw std::runtime_error(first.faults);
    m_users = std::make_shared<const Users>(std::move(first.users));
    RAND_bytes(m_cacheKey.data(), int(m_cacheKey.size()));
}

FileStamp Logins::stampOf(const std::filesystem::path& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return {};
    return FileStamp::of(status);
}

Logins::Read Logins::read(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return {{},
                "cannot read the password file " + file.string() + " (" + std::strerror(errno)
                    + "): no one may log in"};
    Read result;
    const auto refuse = [&](int number, const std::string& why) {
        result.faults +=
            (result.faults.empty() ? "" : "; ") + file.string() + ":" + std::to_string(number) + ": " + why;
    };
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) {
            refuse(number, "not a 'name:hash' line");
            continue;
        }
        const std::string user = line.substr(0, colon);
        const std::string hash = line.substr(colon + 1);
        if (!strongScheme(hash)) {
            refuse(number, "the password of '" + user + "' uses " + schemeName(hash)
                               + ", which is too weak; make it again with bcrypt (htpasswd -B), yescrypt or SHA-512 "
                                 "crypt");
            continue;
        }
        result.users[user] = hash;
    }
    return result;
}

std::string Logins::reload()
{
    const FileStamp stamp = stampOf(m_file);
    Read fresh = read(m_file);
    auto users = std::make_shared<const Users>(std::move(fresh.users));
    std::lock_guard lock(m_mutex);
    m_users = std::move(users);
    m_stamp = stamp;
    m_verified.clear();
    return fresh.faults;
}

void Logins::refreshIfChanged()
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        if (now - m_checked < kRecheck)
            return;
        m_checked = now;
        if (stampOf(m_file) == m_stamp)
            return;
    }
    if (const std::string faults = reload(); !faults.empty())
        std::fprintf(stderr, "brenvast-host: the password file changed; left out: %s\n", faults.c_str());
}

std::string Logins::cacheKey(const std::string& user, const std::string& password) const
{
    return keyedDigest(user + '\0' + password);
}

std::string Logins::userKey(const std::string& user) const
{
    // A name of any length takes the same few bytes, so that names a client makes up cannot fill the memory.
    return keyedDigest(std::string("user") + '\0' + user);
}

std::string Logins::keyedDigest(const std::string& text) const
{
    // Keyed with this run's random bytes, so that what the cache holds is no password hash of any use.
    std::string key(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1
        || EVP_DigestUpdate(digest.get(), m_cacheKey.data(), m_cacheKey.size()) != 1
        || EVP_DigestUpdate(digest.get(), text.data(), text.size()) != 1
        || EVP_DigestFinal_ex(digest.get(), reinterpret_cast<unsigned char*>(key.data()), &length) != 1)
        throw std::bad_alloc();
    key.resize(length);
    return key;
}

bool Logins::verify(const std::string& user, const std::string& password)
{
    std::shared_ptr<const Users> users;
    const std::string key = cacheKey(user, password);
    {
        std::lock_guard lock(m_mutex);
        users = m_users;
        if (m_verified.count(key))
            return true;
    }
    const auto found = users->find(user);
    auto data = std::make_unique<crypt_data>(); // large; one per check keeps crypt_r reentrant
    if (found == users->end()) {
        // As slow as the slowest user's check, so that the time of a refusal does not tell who exists.
        const std::string dummy = slowestHash(users);
        if (!dummy.empty())
            crypt_r(password.c_str(), dummy.c_str(), data.get());
        return false;
    }
    const char* hashed = crypt_r(password.c_str(), found->second.c_str(), data.get());
    const bool match = hashed && hashed[0] != '*' && std::strlen(hashed) == found->second.size()
                       && CRYPTO_memcmp(hashed, found->second.data(), found->second.size()) == 0;
    if (match) {
        std::lock_guard lock(m_mutex);
        if (m_users == users) {
            if (m_verified.size() >= kMaxVerified)
                m_verified.clear();
            m_verified.insert(key);
        }
    }
    return match;
}

std::optional<Logins::Outcome> Logins::quickCheck(const std::string& user, const std::string& password,
                                                  const std::string& client)
{
    refreshIfChanged();
    const std::string key = cacheKey(user, password);
    std::lock_guard lock(m_mutex);
    // A password verified before costs no hash, so it passes a lock-out too: five cheap failures from an address that
    // many people share do not lock out those who logged in already.
    if (m_verified.count(key))
        return Outcome::Accepted;
    const auto now = std::chrono::steady_clock::now();
    // A locked client or user that keeps trying stays the most recent, so that others cannot push it out.
    if (locked(m_byClient.find(client), kMaxFailuresPerMinute, now)) {
        m_byClient.use(client);
        return Outcome::TooManyFailures;
    }
    const std::string name = userKey(user);
    if (locked(m_byUser.find(name), kMaxFailuresPerAccount, now)) {
        m_byUser.use(name);
        return Outcome::TooManyFailures;
    }
    return std::nullopt;
}

bool Logins::locked(Failures* failures, int limit, std::chrono::steady_clock::time_point now)
{
    if (!failures)
        return false;
    if (now - failures->since > std::chrono::minutes(1))
        *failures = {now, 0};
    return failures->count >= limit;
}

std::string Logins::slowestHash(const std::shared_ptr<const Users>& users)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_slowestFor == users)
            return m_slowest;
    }
    // Users whose hashes share a scheme and its cost take the same time: one of each is timed, once per file version.
    std::map<std::string, std::string> settings;
    for (const auto& [user, hash] : *users) {
        const bool bcrypt = hash.rfind("$2", 0) == 0;
        std::size_t end = hash.rfind('$');
        if (!bcrypt && end != std::string::npos && end > 0)
            end = hash.rfind('$', end - 1); // the salt is a field of its own
        settings.emplace(hash.substr(0, end == std::string::npos ? 0 : end), hash);
    }
    std::string slowest;
    auto longest = std::chrono::steady_clock::duration::min();
    auto data = std::make_unique<crypt_data>();
    for (const auto& [setting, hash] : settings) {
        const auto start = std::chrono::steady_clock::now();
        crypt_r("timing", hash.c_str(), data.get());
        if (const auto took = std::chrono::steady_clock::now() - start; took > longest)
            longest = took, slowest = hash;
    }
    std::lock_guard lock(m_mutex);
    m_slowestFor = users;
    m_slowest = slowest;
    return slowest;
}

Logins::Outcome Logins::check(const std::string& user, const std::string& password, const std::string& client)
{
    if (const auto known = quickCheck(user, password, client))
        return *known;
    {
        // Counted as a failure before the check, so that tries at once cannot pass the limit together.
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        Failures& byClient = m_byClient.use(client);
        Failures& byUser = m_byUser.use(userKey(user));
        if (locked(&byClient, kMaxFailuresPerMinute, now) || locked(&byUser, kMaxFailuresPerAccount, now))
            return Outcome::TooManyFailures;
        ++byClient.count;
        ++byUser.count;
    }
    if (!verify(user, password))
        return Outcome::Rejected;
    std::lock_guard lock(m_mutex);
    for (Failures* failures : {m_byClient.find(client), m_byUser.find(userKey(user))})
        if (failures && failures->count > 0)
            --failures->count;
    return Outcome::Accepted;
}

bool Logins::clientLocked(const std::string& client)
{
    std::lock_guard lock(m_mutex);
    if (!locked(m_byClient.find(client), kMaxFailuresPerMinute, std::chrono::steady_clock::now()))
        return false;
    m_byClient.use(client);
    return true;
}

void Logins::noteFailure(const std::string& client)
{
    std::lock_guard lock(m_mutex);
    Failures& failures = m_byClient.use(client);
    locked(&failures, kMaxFailuresPerMinute, std::chrono::steady_clock::now()); // a minute past, they start again
    ++failures.count;
}

bool Logins::hasUser(std::string_view user)
{
    refreshIfChanged();
    std::lock_guard lock(m_mutex);
    return m_users->find(user) != m_users->end();
}
