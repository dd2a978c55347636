#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

// Holds every connection to deadlines that an idle time-out alone cannot: a client that sends one byte now and then
// is never idle, yet could hold its connection for ever. A request's headers must arrive in full within the request
// time-out, and its body at a minimum rate after that. A connection past its deadline is shut down, which wakes the
// server thread that owns it; the server then closes it and frees its slot.
class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Bodies slower than this on average, once the request time-out has passed, are cut off.
    static constexpr std::uint64_t kMinBodyBytesPerSecond = 1024;
    static constexpr std::chrono::milliseconds kCheckEvery{250};

    explicit ConnectionWatch(std::chrono::seconds requestTimeout);
    ~ConnectionWatch();

    // The server's connection events, each from the thread that serves the connection.
    void opened(const void* connection, int fd);
    void closed(const void* connection);
    void headersIn(const void* connection);
    void bodyIn(const void* connection, std::uint64_t bytes);
    // Waiting on something of ours (a network fetch) or answering: no deadline.
    void exempt(const void* connection);
    // Done with a request; the next one on the same connection starts its clock now.
    void requestDone(const void* connection);

    // Connections shut down for missing a deadline, since start.
    std::uint64_t cutOff() const;

private:
    enum class Phase { Headers, Body, Exempt };
    struct Watched {
        int fd = -1;
        Phase phase = Phase::Headers;
        Clock::time_point since;
        std::uint64_t bytes = 0;
        bool cut = false;
    };
    void run();
    bool overdue(const Watched& watched, Clock::time_point now) const;

    const std::chrono::seconds m_requestTimeout;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unordered_map<const void*, Watched> m_connections;
    std::uint64_t m_cutOff = 0;
    std::thread m_thread;
};
