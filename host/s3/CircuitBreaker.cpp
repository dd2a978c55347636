#include "s3/CircuitBreaker.h"

#include <utility>

CircuitBreaker::CircuitBreaker(Clock::duration coolDown)
    : m_coolDown(coolDown)
{}

bool CircuitBreaker::allow()
{
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return true;
    const auto now = Clock::now();
    if (now - m_since < m_coolDown)
        return false;
    // This caller is the trial; the others wait for its answer, or for the next cool-down if it never comes.
    m_since = now;
    return true;
}

CircuitBreaker::Turn CircuitBreaker::succeeded()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_open, false) ? Turn::Closed : Turn::None;
}

CircuitBreaker::Turn CircuitBreaker::failed()
{
    std::lock_guard lock(m_mutex);
    if (m_open)
        return Turn::None; // the next trial keeps its time: failures of calls that were under way do not delay it
    m_open = true;
    m_since = Clock::now();
    return Turn::Opened;
}

bool CircuitBreaker::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}
