#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

// The host's one way to keep a thread of its own: a step that runs every period, and at once when woken, until the
// loop goes; without a period, only when woken. A std::jthread's stop token ends it: the destructor asks it to stop,
// which wakes it, and waits for the step under way. The step runs without the loop's lock.
class BackgroundLoop {
public:
    using Duration = std::chrono::steady_clock::duration;

    BackgroundLoop(std::optional<Duration> period, std::function<void()> step);
    ~BackgroundLoop();
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    // Runs the step now, or as soon as the one under way ends.
    void wake();

private:
    void run(std::stop_token stop);

    const std::optional<Duration> m_period;
    const std::function<void()> m_step;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_woken = false;
    // Last: it starts once the rest is there, and goes first.
    std::jthread m_thread;
};
