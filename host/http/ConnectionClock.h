#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// What a connection must move in a second to count as keeping up a fair rate (256 kbit/s): slots go to those that do
// when they run short, and a refused upload's body is read on while it does.
inline constexpr std::uint64_t kFairBytesPerSecond = 32 * 1024;

// One connection's clock, which the connection watch holds to its deadlines. The server thread that owns the
// connection moves it on without a lock; the watch reads it. A request carries it, so routes can say when the body's
// clock starts and when the connection waits on the host instead of the client.
class ConnectionClock {
public:
    using Clock = std::chrono::steady_clock;

    void headersIn() { restart(Phase::Body); }
    void bodyIn(std::uint64_t bytes) { m_bytes += bytes; }
    // Waiting on something of ours (a network fetch, a login check): no deadline.
    void exempt() { m_phase = Phase::Exempt; }
    // Sending the answer: the client must take it at the minimum rate, after the request time-out.
    void answering();
    // Done with a request: the connection is idle until the next one begins, which libmicrohttpd's idle time-out
    // bounds.
    void requestDone() { restart(Phase::Idle); }

private:
    friend class ConnectionWatch;
    enum class Phase { Headers, Idle, Body, Answer, Exempt };
    explicit ConnectionClock(int fd)
        : m_fd(fd)
    {
        restart(Phase::Headers);
    }
    void restart(Phase phase)
    {
        m_bytes = 0;
        m_since = Clock::now().time_since_epoch().count();
        m_phase = phase;
    }

    const int m_fd;
    std::atomic<Phase> m_phase{Phase::Headers};
    std::atomic<Clock::rep> m_since{0};
    std::atomic<std::uint64_t> m_bytes{0};
    // For an answer: what was acknowledged before it (read at the watch's first look at it, kUnread until then),
    // what was acknowledged at the watch's last look, and when that last grew.
    static constexpr std::uint64_t kUnread = ~std::uint64_t(0);
    mutable std::atomic<std::uint64_t> m_answerBase{kUnread};
    mutable std::atomic<std::uint64_t> m_acked{0};
    mutable std::atomic<Clock::rep> m_progressAt{0};
    // The watch's own, under its lock: whether it was cut, and where it began following the current phase.
    bool m_cut = false;
    Clock::rep m_courseOf = 0;       // the phase followed (its m_since)
    Clock::time_point m_courseStart; // when its course began, as far as the watch can tell
    std::uint64_t m_courseBytes = 0; // what had moved then
};
