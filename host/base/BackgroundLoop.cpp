/*
 * The thread waits on m_wake and runs the step after a wake or when the period has passed; m_mutex
 * guards only m_woken.
 */
#include "base/BackgroundLoop.h"

BackgroundLoop::BackgroundLoop(std::optional<Duration> period, std::function<void()> step)
    : m_period(period)
    , m_step(std::move(step))
    , m_thread([this](std::stop_token stop) { run(std::move(stop)); })
{}

BackgroundLoop::~BackgroundLoop()
{
    m_thread.request_stop();
    m_thread.join();
}

void BackgroundLoop::wake()
{
    {
        const std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_one();
}

void BackgroundLoop::run(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    const auto woken = [this] { return m_woken; };
    while (!stop.stop_requested()) {
        if (m_period)
            m_wake.wait_for(lock, stop, *m_period, woken);
        else
            m_wake.wait(lock, stop, woken);
        if (stop.stop_requested())
            return;
        // Cleared before the step, so a wake() during it sets the flag again and brings another
        // run, while several wakes before one run count once.
        m_woken = false;
        lock.unlock();
        m_step();
        lock.lock();
    }
}
