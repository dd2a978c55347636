#pragma once

#include "access/RecentTable.h"
#include "base/FileStamp.h"
#include "base/UniqueFd.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// The users who may upload, from a password file in htpasswd's format ("name:hash" a line). Hashes are checked with
// the system's crypt_r; only bcrypt, yescrypt and SHA-512 crypt are taken. The file is read again when it changes
// (or on reload()), so adding or removing a user needs no restart. Changes fail closed: a line that cannot be used
// is left out while the rest applies, and a file that is gone or unreadable leaves no one who may log in.
class Logins {
public:
    // Failed logins from one client (an IPv4 address or an IPv6 /64) in a minute before its next attempt is refused
    // unchecked; and for one user name, from all clients together, against guessing from many addresses.
    static constexpr int kMaxFailuresPerMinute = 5;
    static constexpr int kMaxFailuresPerAccount = 30;
    // Clients and user names whose failures are remembered; past it, those seen longest ago are forgotten.
    static constexpr std::size_t kMaxFailureKeys = 65536;
    static constexpr std::chrono::seconds kRecheck{1};

    // Unavailable: what the login names could not be looked up now (a token, while the store is down).
    enum class Outcome { Accepted, Rejected, TooManyFailures, Busy, Unavailable };

    // Reads the file; throws std::runtime_error naming what is wrong (no file, a weak scheme, a malformed line).
    explicit Logins(std::filesystem::path file, std::size_t maxFailureKeys = kMaxFailureKeys);

    // Checks the user's password for a client address (a key of the caller's choosing). Slow: it hashes.
    Outcome check(const std::string& user, const std::string& password, const std::string& client);
    // What can be told without hashing (a client locked out, a password verified before); nothing when only
    // check() can tell.
    std::optional<Outcome> quickCheck(const std::string& user, const std::string& password, const std::string& client);
    // For logins that are not passwords (tokens): whether the client's failures reach the limit, a failure of one,
    // and whether the user is in the file now.
    bool clientLocked(const std::string& client);
    void noteFailure(const std::string& client);
    bool hasUser(std::string_view user);
    // Reads the file again now; what could not be used (lines left out, the file gone) is returned, empty if nothing.
    std::string reload();

private:
    using Users = std::map<std::string, std::string, std::less<>>;
    struct Read {
        Users users;
        std::string faults; // the lines left out, or why the file could not be read; empty if none
    };
    static Read read(const std::filesystem::path& file);
    static FileStamp stampOf(const std::filesystem::path& file);
    void refreshIfChanged();
    bool verify(const std::string& user, const std::string& password);
    // The hash of the file that takes longest to check, to check unknown users against.
    std::string slowestHash(const std::shared_ptr<const Users>& users);
    std::string cacheKey(const std::string& user, const std::string& password) const;
    // The key of a user name in the failure table: its digest, whatever the name's length.
    std::string userKey(const std::string& user) const;
    std::string keyedDigest(const std::string& text) const;

    const std::filesystem::path m_file;
    std::mutex m_mutex;
    std::shared_ptr<const Users> m_users;
    FileStamp m_stamp;
    std::chrono::steady_clock::time_point m_checked;
    // Passwords already verified, as keyed digests, so that a bcrypt cost is paid once per user and file version.
    std::array<unsigned char, 32> m_cacheKey{};
    std::set<std::string> m_verified;
    std::shared_ptr<const Users> m_slowestFor;
    std::string m_slowest;
    struct Failures {
        std::chrono::steady_clock::time_point since;
        int count = 0;
    };
    // Whether the failures in the current minute reach the limit; a minute past, they start again.
    static bool locked(Failures* failures, int limit, std::chrono::steady_clock::time_point now);
    // Failures per client and per user name (by its digest) in the current minute.
    RecentTable<Failures> m_byClient;
    RecentTable<Failures> m_byUser;
};
