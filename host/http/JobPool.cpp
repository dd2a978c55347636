#include "http/JobPool.h"

#include <system_error>

JobPool::JobPool(unsigned threads, unsigned maxQueued, unsigned failStarts)
    : m_maxThreads(threads)
    , m_maxQueued(maxQueued)
    , m_failStarts(failStarts)
{}

JobPool::~JobPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

JobPool::Queued JobPool::run(Job job, const std::function<void()>& queued)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_running + m_jobs.size() >= m_maxThreads + m_maxQueued)
            return Queued::Full;
        if (m_idle <= m_jobs.size() && m_threads.size() < m_maxThreads) {
            try {
                if (unsigned left = m_failStarts; left > 0 && m_failStarts.compare_exchange_strong(left, left - 1))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Another thread may take it later, but none exists to.
                if (m_threads.empty())
                    return Queued::NoThread;
            }
        }
        queued();
        m_jobs.push_back(std::move(job));
        ++m_busy;
    }
    m_wake.notify_one();
    return Queued::Yes;
}

bool JobPool::stop(std::chrono::steady_clock::time_point deadline)
{
    std::deque<Job> unrun;
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    unrun.swap(m_jobs);
    lock.unlock();
    m_wake.notify_all();
    for (Job& job : unrun) {
        job(false);
        --m_busy;
    }
    lock.lock();
    return m_ended.wait_until(lock, deadline, [this] { return m_running == 0; });
}

void JobPool::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_running;
        lock.unlock();
        job(true);
        --m_busy;
        lock.lock();
        --m_running;
        m_ended.notify_all();
    }
}
