#pragma once

#include "base/BackgroundLoop.h"
#include "http/ConnectionClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

// Holds every connection to deadlines that an idle time-out alone cannot: a client that sends one byte now and then
// is never idle, yet could hold its connection for ever. A request's headers must arrive in full within the request
// time-out, and its body at a minimum rate after that; an answer must be taken by the client at a minimum rate too
// (measured by what the kernel saw acknowledged), however long it takes in all, and must not stall for longer than
// the request time-out. A connection past its deadline is shut down, which wakes the server thread that owns it; the
// server then closes it and frees its slot.
//
// Slots are few, and a client that holds many of them slowly costs the host more than it costs the client. So when
// the connections near the limit, some are cut until a quarter of the slots is free again: first those that have not
// sent a whole request within a second of opening, oldest first; then those kept open between requests for a second
// or more, the longest idle first (a browser opens another when it needs one); then bodies and answers that have
// moved less than a fair rate over their whole course so far, the slowest first. A slow flood from any number of
// addresses (or from behind a proxy) then holds a slot only as long as it keeps up a fair rate, and others still get
// in; idle connections cannot crowd out an upload, and an upload that stalls for a moment, or sends only a little
// under the fair rate, goes on while anything else can give way.
class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Bodies slower than this on average, once the request time-out has passed, are cut off; so are answers that
    // the client takes more slowly than that.
    static constexpr std::uint64_t kMinBodyBytesPerSecond = 1024;
    static constexpr std::chrono::milliseconds kCheckEvery{250};
    // How long the watch follows a phase before it may cut it to free a slot.
    static constexpr std::chrono::milliseconds kJudgedAfter{1000};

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
    // Every kCheckEvery: cuts what missed its deadline, and sheds when slots run short.
    void check();
    bool overdue(const Watched& watched, Clock::time_point now) const;
    // What the connection has moved in its phase (its body's bytes, or what the client took of its answer).
    static std::uint64_t moved(const Watched& watched);
    // Notes where a phase's course began, at the watch's first look at it.
    void follow(Watched& watched, Clock::time_point now) const;
    // Cuts the holders that can best give way, while the connections are past the high-water mark.
    void shed(Clock::time_point now);
    void cut(Watched& watched);
    // Bytes of ours that the peer has acknowledged on this socket, from the kernel's TCP statistics.
    static std::uint64_t acknowledged(int fd);

    const std::chrono::seconds m_requestTimeout;
    const std::chrono::seconds m_idleTimeout;
    const std::size_t m_highWater;
    mutable std::mutex m_mutex;
    std::unordered_map<const Watched*, std::unique_ptr<Watched>> m_connections;
    std::size_t m_live = 0; // connections not cut
    std::uint64_t m_cutOff = 0;
    // Last, so that it goes first.
    BackgroundLoop m_checks;
};
