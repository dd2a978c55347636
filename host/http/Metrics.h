#pragma once

#include "http/RequestRoute.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

// What the host counts for /metrics, written out in the Prometheus text format. There is no Prometheus client
// library in Debian, and the format is small. Counting takes no lock: every request does it.
class Metrics {
public:
    using Route = RequestRoute;
    static constexpr std::size_t kRoutes = 6;
    // Upload durations, in seconds, at the histogram's upper bounds.
    static constexpr std::array kUploadBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0};

    // One request done: its route, the status sent (0: none), bytes received and sent.
    void request(Route route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut);
    void uploadTook(double seconds);

    // With what others count: the fetches running now, and the connections cut off for missing their deadline.
    std::string text(int fetchesRunning, std::uint64_t connectionsCut) const;

private:
    // Statuses are three digits; 0 stands for none sent.
    static constexpr std::size_t kStatuses = 600;
    using Counter = std::atomic<std::uint64_t>;

    std::array<std::array<Counter, kStatuses>, kRoutes> m_requests{};
    Counter m_bytesIn{0};
    Counter m_bytesOut{0};
    std::array<Counter, kUploadBuckets.size()> m_uploadBuckets{};
    Counter m_uploads{0};
    Counter m_uploadMicroseconds{0};
};
