#pragma once

#include "http/ConnectionClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

// Holds every connection to deadlines that an idle time-out alone cannot: a client that sends one byte now and then
// is never idle, yet could hold its connection for ever. A request's headers must arrive in full within the request
// time-out, and its body at a minimum rate after that; an answer must be taken by the client at a minimum rate too
// (measured by what the kernel saw acknowledged), however long it takes in all, and must not stall for longer than
// the request time-out. A connection past its deadline is shut down, which wakes the server thread that owns it; the
// server then closes it and frees its slot.
//
// Slots are few, and a client that holds many of them slowly costs the host more than it costs the client. So when
// the connections near the limit, those that have moved less than a fair rate over the last second are cut, the
// oldest first, until a quarter of the slots is free again: a slow flood from any number of addresses (or from behind
// a proxy) then holds a slot only as long as it keeps up a fair rate, and others still get in.
class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Bodies slower than this on average, once the request time-out has passed, are cut off; so are answers that
    // the client takes more slowly than that.
    static constexpr std::uint64_t kMinBodyBytesPerSecond = 1024;
    static constexpr std::chrono::milliseconds kCheckEvery{250};
    static constexpr std::chrono::milliseconds kRateWindow{1000};

    // One connection's clock.
    using Watched = ConnectionClock;

    // idleTimeout: libmicrohttpd's, which closes a connection idle between requests; connectionLimit: the slots.
    ConnectionWatch(std::chrono::seconds requestTimeout, std::chrono::seconds idleTimeout, unsigned connectionLimit);
    ~ConnectionWatch();

    // A new connection, and its clock, valid until closed() is called for it.
    Watched* opened(int fd);
    // Called before the server closes the descriptor, so that the watch never shuts down a number reused since.
    void closed(Watched* watched);

    // Connections shut down for missing a deadline or for holding a slot too slowly when slots ran short, since
    // start.
    std::uint64_t cutOff() const;

private:
    void run();
    bool overdue(const Watched& watched, Clock::time_point now) const;
    // What the connection has moved in its phase (its body's bytes, or what the client took of its answer).
    static std::uint64_t moved(const Watched& watched);
    void measure(Watched& watched, Clock::time_point now) const;
    // Cuts the slowest holders, oldest first, while the connections are past the high-water mark.
    void shed();
    void cut(Watched& watched);
    // Bytes of ours that the peer has acknowledged on this socket, from the kernel's TCP statistics.
    static std::uint64_t acknowledged(int fd);

    const std::chrono::seconds m_requestTimeout;
    const std::chrono::seconds m_idleTimeout;
    const std::size_t m_highWater;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unordered_map<const Watched*, std::unique_ptr<Watched>> m_connections;
    std::size_t m_live = 0; // connections not cut
    std::uint64_t m_cutOff = 0;
    std::thread m_thread;
};
