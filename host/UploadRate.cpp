/*
 * Keeps a token bucket per client under one mutex. No timer refills them: each call adds the
 * tokens earned since that client's last one, then spends one or returns the wait.
 */
#include "UploadRate.h"

#include <algorithm>
#include <cmath>

namespace {
// Clients remembered at most; past it, those whose bucket has refilled are forgotten.
constexpr std::size_t kMaxClients = 100'000;
} // namespace

UploadRate::UploadRate(unsigned perMinute)
    : m_perMinute(perMinute)
{}

std::optional<std::chrono::seconds> UploadRate::take(const std::string& client)
{
    const auto now = Clock::now();
    const auto refilled = [&](const Bucket& bucket) {
        const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.at).count();
        return std::min(m_perMinute, bucket.tokens + minutes * m_perMinute);
    };
    std::lock_guard lock(m_mutex);
    // A full bucket equals a new one, so dropping it changes no client's budget.
    if (m_buckets.size() >= kMaxClients)
        std::erase_if(m_buckets, [&](const auto& entry) { return refilled(entry.second) >= m_perMinute; });
    auto [it, fresh] = m_buckets.try_emplace(client, Bucket{m_perMinute, now});
    Bucket& bucket = it->second;
    bucket.tokens = fresh ? m_perMinute : refilled(bucket);
    bucket.at = now;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return std::nullopt;
    }
    // At 6 per minute with 0.25 tokens left, 0.75 * 60 / 6 = 7.5 becomes 8 seconds; rounding down
    // would send the client back too early.
    const double seconds = (1 - bucket.tokens) * 60 / m_perMinute;
    return std::chrono::seconds(std::max<long>(1, long(std::ceil(seconds))));
}
