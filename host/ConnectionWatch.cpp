#include "ConnectionWatch.h"

#include <sys/socket.h>

ConnectionWatch::ConnectionWatch(std::chrono::seconds requestTimeout)
    : m_requestTimeout(requestTimeout)
    , m_thread([this] { run(); })
{}

ConnectionWatch::~ConnectionWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void ConnectionWatch::opened(const void* connection, int fd)
{
    std::lock_guard lock(m_mutex);
    m_connections[connection] = Watched{fd, Phase::Headers, Clock::now()};
}

void ConnectionWatch::closed(const void* connection)
{
    // Called before the server closes the descriptor, so that run() never shuts down a number reused since.
    std::lock_guard lock(m_mutex);
    m_connections.erase(connection);
}

void ConnectionWatch::headersIn(const void* connection)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_connections.find(connection); it != m_connections.end())
        it->second = Watched{it->second.fd, Phase::Body, Clock::now()};
}

void ConnectionWatch::bodyIn(const void* connection, std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_connections.find(connection); it != m_connections.end())
        it->second.bytes += bytes;
}

void ConnectionWatch::exempt(const void* connection)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_connections.find(connection); it != m_connections.end())
        it->second.phase = Phase::Exempt;
}

void ConnectionWatch::requestDone(const void* connection)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_connections.find(connection); it != m_connections.end())
        it->second = Watched{it->second.fd, Phase::Headers, Clock::now()};
}

std::uint64_t ConnectionWatch::cutOff() const
{
    std::lock_guard lock(m_mutex);
    return m_cutOff;
}

bool ConnectionWatch::overdue(const Watched& watched, Clock::time_point now) const
{
    const auto elapsed = now - watched.since;
    switch (watched.phase) {
    case Phase::Headers:
        return elapsed > m_requestTimeout;
    case Phase::Body: {
        if (elapsed <= m_requestTimeout)
            return false;
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - m_requestTimeout);
        return watched.bytes < kMinBodyBytesPerSecond * std::uint64_t(late.count()) / 1000;
    }
    case Phase::Exempt:
        return false;
    }
    return false;
}

void ConnectionWatch::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, kCheckEvery, [this] { return m_stopping; })) {
        const auto now = Clock::now();
        for (auto& [connection, watched] : m_connections) {
            if (watched.cut || !overdue(watched, now))
                continue;
            // Shutting down, not closing: the descriptor stays the server's, and the server thread wakes to close it.
            ::shutdown(watched.fd, SHUT_RDWR);
            watched.cut = true;
            ++m_cutOff;
        }
    }
}
