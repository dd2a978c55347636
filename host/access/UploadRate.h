#pragma once

#include "access/RecentTable.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

// Uploads per minute from one client: a token bucket that holds a minute's worth, so a client may send that many
// at once and then one each 60/N seconds. Clients are keys of the caller's (an IPv4 address, or an IPv6 /64, so that
// one network's many addresses share a budget); the table is bounded, and forgets the one seen longest ago.
class UploadRate {
public:
    static constexpr std::size_t kMaxClients = 100'000;

    explicit UploadRate(unsigned perMinute, std::size_t maxClients = kMaxClients);

    // Takes one upload from the client's budget; when it is spent, how long until the next one is free.
    std::optional<std::chrono::seconds> take(const std::string& client);

private:
    using Clock = std::chrono::steady_clock;
    struct Bucket {
        double tokens = 0;
        Clock::time_point at;
    };
    const double m_perMinute;
    std::mutex m_mutex;
    RecentTable<Bucket> m_buckets;
};
