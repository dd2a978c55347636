#include "http/ConnectionWatch.h"

#include <linux/tcp.h> // tcp_info with tcpi_bytes_acked, which glibc's copy lacks
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <tuple>
#include <vector>

ConnectionWatch::ConnectionWatch(std::chrono::seconds requestTimeout, std::chrono::seconds idleTimeout,
                                 unsigned connectionLimit)
    : m_requestTimeout(requestTimeout)
    , m_idleTimeout(idleTimeout)
    , m_highWater(connectionLimit - connectionLimit / 4)
    , m_checks(kCheckEvery, [this] { check(); })
{}

ConnectionWatch::~ConnectionWatch() = default;

ConnectionWatch::Watched* ConnectionWatch::opened(int fd)
{
    std::unique_ptr<Watched> watched(new Watched(fd));
    Watched* handle = watched.get();
    std::lock_guard lock(m_mutex);
    m_connections.emplace(handle, std::move(watched));
    ++m_live;
    return handle;
}

void ConnectionWatch::closed(Watched* watched)
{
    std::lock_guard lock(m_mutex);
    if (!watched->m_cut)
        --m_live;
    m_connections.erase(watched);
}

std::uint64_t ConnectionWatch::cutOff() const
{
    std::lock_guard lock(m_mutex);
    return m_cutOff;
}

std::uint64_t ConnectionWatch::acknowledged(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return info.tcpi_bytes_acked;
}

void ConnectionClock::answering()
{
    // What was acknowledged before (earlier answers on the connection) does not count for this one. The watch reads
    // it at its first look, within kCheckEvery, so that an answer costs the server thread no system call; the client
    // forgoes the credit for what it took before that look.
    m_answerBase = kUnread;
    m_since = Clock::now().time_since_epoch().count();
    m_progressAt = m_since.load();
    m_phase = Phase::Answer;
}

bool ConnectionWatch::overdue(const Watched& watched, Clock::time_point now) const
{
    // The phase first: restart() writes it last, so a new phase is never read with the last request's clock.
    const Watched::Phase phase = watched.m_phase.load();
    const auto elapsed = now - Clock::time_point(Clock::duration(watched.m_since.load()));
    switch (phase) {
    case Watched::Phase::Headers:
        return elapsed > m_requestTimeout;
    case Watched::Phase::Idle:
        // libmicrohttpd closes an idle connection at its idle time-out; one that began a request before then has the
        // request time-out for its headers. Only one that trickles them in is still here after both.
        return elapsed > m_idleTimeout + m_requestTimeout;
    case Watched::Phase::Body: {
        if (elapsed <= m_requestTimeout)
            return false;
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - m_requestTimeout);
        return watched.m_bytes.load() < kMinBodyBytesPerSecond * std::uint64_t(late.count()) / 1000;
    }
    case Watched::Phase::Answer: {
        const std::uint64_t acked = acknowledged(watched.m_fd);
        std::uint64_t base = Watched::kUnread;
        if (watched.m_answerBase.compare_exchange_strong(base, acked)) { // the first look at this answer
            base = acked;
            watched.m_acked = acked;
        }
        if (acked != watched.m_acked) {
            watched.m_acked = acked;
            watched.m_progressAt = now.time_since_epoch().count();
        }
        if (now - Clock::time_point(Clock::duration(watched.m_progressAt.load())) > m_requestTimeout)
            return true; // stalled
        if (elapsed <= m_requestTimeout)
            return false;
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - m_requestTimeout);
        const std::uint64_t taken = acked - std::min(base, acked);
        return taken < kMinBodyBytesPerSecond * std::uint64_t(late.count()) / 1000;
    }
    case Watched::Phase::Exempt:
        return false;
    }
    return false;
}

std::uint64_t ConnectionWatch::moved(const Watched& watched)
{
    switch (watched.m_phase.load()) {
    case Watched::Phase::Body:
        return watched.m_bytes.load();
    case Watched::Phase::Answer: {
        const std::uint64_t base = watched.m_answerBase.load();
        const std::uint64_t acked = watched.m_acked.load();
        return base == Watched::kUnread ? 0 : acked - std::min(base, acked);
    }
    default:
        return 0;
    }
}

void ConnectionWatch::follow(Watched& watched, Clock::time_point now) const
{
    // The phase first, as in overdue(): a new phase is never read with the last one's clock.
    const Watched::Phase phase = watched.m_phase.load();
    const Clock::rep since = watched.m_since.load();
    if (watched.m_courseOf == since)
        return;
    watched.m_courseOf = since;
    // A body's bytes are counted from its start; an answer's from the watch's first look, when the bytes acknowledged
    // before it are read.
    const bool fromStart = phase != Watched::Phase::Answer;
    watched.m_courseStart = fromStart ? Clock::time_point(Clock::duration(since)) : now;
    watched.m_courseBytes = fromStart ? 0 : moved(watched);
}

void ConnectionWatch::cut(Watched& watched)
{
    // Shutting down, not closing: the descriptor stays the server's, and the server thread wakes to close it.
    ::shutdown(watched.m_fd, SHUT_RDWR);
    watched.m_cut = true;
    --m_live;
    ++m_cutOff;
}

void ConnectionWatch::shed(Clock::time_point now)
{
    if (m_live <= m_highWater)
        return;
    // Who gives way first: a connection with no whole request yet, then one idle between requests, then a body or an
    // answer below the fair rate on average over its course. One that waits on us is never cut here.
    enum class Order { Headers, Idle, Slow };
    struct Holder {
        Order order;
        std::uint64_t rate;
        Clock::time_point start;
        Watched* watched;
    };
    std::vector<Holder> holders;
    for (auto& [handle, watched] : m_connections) {
        const Watched::Phase phase = watched->m_phase.load();
        if (watched->m_cut || watched->m_courseOf != watched->m_since.load())
            continue; // a phase not followed yet
        const auto course = now - watched->m_courseStart;
        if (course < kJudgedAfter)
            continue;
        switch (phase) {
        case Watched::Phase::Headers:
            holders.push_back({Order::Headers, 0, watched->m_courseStart, watched.get()});
            break;
        case Watched::Phase::Idle:
            holders.push_back({Order::Idle, 0, watched->m_courseStart, watched.get()});
            break;
        case Watched::Phase::Body:
        case Watched::Phase::Answer: {
            const std::uint64_t bytes = moved(*watched);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(course).count();
            const std::uint64_t rate = (bytes - std::min(watched->m_courseBytes, bytes)) * 1000 / std::uint64_t(ms);
            if (rate < kFairBytesPerSecond)
                holders.push_back({Order::Slow, rate, watched->m_courseStart, watched.get()});
            break;
        }
        case Watched::Phase::Exempt:
            break;
        }
    }
    std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
        return std::tie(a.order, a.rate, a.start) < std::tie(b.order, b.rate, b.start);
    });
    for (std::size_t i = 0; i < holders.size() && m_live > m_highWater; ++i)
        cut(*holders[i].watched);
}

void ConnectionWatch::check()
{
    const std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    for (auto& [handle, watched] : m_connections) {
        if (watched->m_cut)
            continue;
        if (overdue(*watched, now))
            cut(*watched);
        else
            follow(*watched, now);
    }
    shed(now);
}
