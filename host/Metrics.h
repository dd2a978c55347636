#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// What the host counts for /metrics, written out in the Prometheus text format. There is no Prometheus client
// library in Debian, and the format is small.
class Metrics {
public:
    // Upload durations, in seconds, at the histogram's upper bounds.
    static constexpr std::array kUploadBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0};

    // One request done: its route ("upload", "image", "front", "health", "metrics", "other"), the status sent (0:
    // none), bytes received and sent.
    void request(const std::string& route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut);
    void uploadTook(double seconds);

    std::string text(int fetchesRunning) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;
    std::map<int, std::uint64_t> m_refusals;
    std::uint64_t m_storeErrors = 0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
    std::array<std::uint64_t, kUploadBuckets.size()> m_uploadBuckets{};
    std::uint64_t m_uploads = 0;
    double m_uploadSeconds = 0;
};
