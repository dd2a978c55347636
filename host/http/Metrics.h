#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Route;

// What the host counts for /metrics, written out in the Prometheus text format. There is no Prometheus client
// library in Debian, and the format is small. Counting takes no lock: every request does it.
class Metrics {
public:
    // What requests are counted as that no route took (refused before one could).
    static constexpr const char* kUnrouted = "other";
    // Durations of timed routes' requests, in seconds, at the histogram's upper bounds.
    static constexpr std::array kUploadBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0};

    // Counts by the routes' names, in the table's order; rows of one name count together.
    explicit Metrics(const std::vector<Route*>& routes);

    // One request done: its route (none: refused before one took it), the status sent (0: none), bytes received and
    // sent.
    void request(const Route* route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut);
    void uploadTook(double seconds);

    // With what others count: the fetches running now, and the connections cut off for missing their deadline.
    std::string text(int fetchesRunning, std::uint64_t connectionsCut) const;

private:
    // Statuses are three digits; 0 stands for none sent.
    static constexpr std::size_t kStatuses = 600;
    using Counter = std::atomic<std::uint64_t>;
    using ByStatus = std::array<Counter, kStatuses>;

    std::size_t labelOf(const std::string& name);

    std::vector<std::string> m_labels;
    // Each route with its label, and whether it is timed.
    std::vector<std::pair<const Route*, std::size_t>> m_routes;
    std::vector<bool> m_timedLabels;
    std::unique_ptr<ByStatus[]> m_requests;
    Counter m_bytesIn{0};
    Counter m_bytesOut{0};
    std::array<Counter, kUploadBuckets.size()> m_uploadBuckets{};
    Counter m_uploads{0};
    Counter m_uploadMicroseconds{0};
};
