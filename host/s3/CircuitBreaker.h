#pragma once

#include <chrono>
#include <mutex>

// Remembers that a service stopped answering, so that callers fail at once instead of each waiting out its time-out:
// after a failure it refuses calls for a cool-down, then lets one caller through as a trial; a success closes it.
class CircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;
    // What a report changed, so that the owner can log the turns and not every call.
    enum class Turn { None, Opened, Closed };

    explicit CircuitBreaker(Clock::duration coolDown);

    // Whether a call may go out now.
    bool allow();
    Turn succeeded();
    Turn failed();
    bool isOpen() const;

private:
    const Clock::duration m_coolDown;
    mutable std::mutex m_mutex;
    bool m_open = false;
    // When it opened, or when the last trial went out.
    Clock::time_point m_since;
};
