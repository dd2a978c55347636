/*
 * Each client has a bucket of fractional tokens that is refilled lazily, from the time passed
 * since its last call, so no timer runs. The clock is steady, so a change of the system's date
 * grants nothing.
 */
#include "access/UploadRate.h"

#include <algorithm>
#include <cmath>

UploadRate::UploadRate(unsigned perMinute, std::size_t maxClients)
    : m_perMinute(perMinute)
    , m_buckets(maxClients)
{}

std::optional<std::chrono::seconds> UploadRate::take(const std::string& client)
{
    const auto now = Clock::now();
    const auto refilled = [&](const Bucket& bucket) {
        const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.at).count();
        return std::min(m_perMinute, bucket.tokens + minutes * m_perMinute);
    };
    std::lock_guard lock(m_mutex);
    Bucket& bucket = m_buckets.use(client);
    const bool fresh = bucket.at == Clock::time_point{};
    bucket.tokens = fresh ? m_perMinute : refilled(bucket);
    bucket.at = now;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return std::nullopt;
    }
    // The missing fraction, turned into time and rounded up: at 6 per minute with 0.25 tokens
    // left, 0.75 * 60 / 6 = 7.5, so 8 seconds.
    const double seconds = (1 - bucket.tokens) * 60 / m_perMinute;
    return std::chrono::seconds(std::max<long>(1, long(std::ceil(seconds))));
}
