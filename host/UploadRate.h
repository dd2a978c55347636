#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Uploads per minute from one client: a token bucket that holds a minute's worth, so a client may send that many
// at once and then one each 60/N seconds.
class UploadRate {
public:
    static constexpr unsigned kDefaultPerMinute = 60;

    explicit UploadRate(unsigned perMinute);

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
    std::unordered_map<std::string, Bucket> m_buckets;
};
