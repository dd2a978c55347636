#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

// Holds every connection to deadlines that an idle time-out alone cannot: a client that sends one byte now and then
// is never idle, yet could hold its connection for ever. A request's headers must arrive in full within the request
// time-out, and its body at a minimum rate after that; an answer must be taken by the client at a minimum rate too
// (measured by what the kernel saw acknowledged), however long it takes in all, and must not stall for longer than
// the request time-out. A connection past its deadline is
// shut down, which wakes the server thread that owns it; the server then closes it and frees its slot.
class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Bodies slower than this on average, once the request time-out has passed, are cut off; so are answers that
    // the client takes more slowly than that.
    static constexpr std::uint64_t kMinBodyBytesPerSecond = 1024;
    static constexpr std::chrono::milliseconds kCheckEvery{250};

    // One connection's clock. The server thread that owns the connection moves it on without a lock; the watch
    // reads it.
    class Watched {
    public:
        void headersIn() { restart(Phase::Body); }
        void bodyIn(std::uint64_t bytes) { m_bytes += bytes; }
        // Waiting on something of ours (a network fetch, a login check): no deadline.
        void exempt() { m_phase = Phase::Exempt; }
        // Sending the answer: the client must take it at the minimum rate, after the request time-out.
        void answering();
        // Done with a request; the next one on the same connection starts its clock now.
        void requestDone() { restart(Phase::Headers); }

    private:
        friend class ConnectionWatch;
        enum class Phase { Headers, Body, Answer, Exempt };
        explicit Watched(int fd)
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
        bool m_cut = false; // the watch's own, under its lock
    };

    explicit ConnectionWatch(std::chrono::seconds requestTimeout);
    ~ConnectionWatch();

    // A new connection, and its clock, valid until closed() is called for it.
    Watched* opened(int fd);
    // Called before the server closes the descriptor, so that the watch never shuts down a number reused since.
    void closed(Watched* watched);

    // Connections shut down for missing a deadline, since start.
    std::uint64_t cutOff() const;

private:
    void run();
    bool overdue(const Watched& watched, Clock::time_point now) const;
    // Bytes of ours that the peer has acknowledged on this socket, from the kernel's TCP statistics.
    static std::uint64_t acknowledged(int fd);

    const std::chrono::seconds m_requestTimeout;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unordered_map<const Watched*, std::unique_ptr<Watched>> m_connections;
    std::uint64_t m_cutOff = 0;
    std::thread m_thread;
};
