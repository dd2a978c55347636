#include "JobPool.h"

JobPool::JobPool(unsigned threads, unsigned maxQueued)
    : m_maxQueued(maxQueued)
{
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

JobPool::~JobPool()
{
    stop();
}

bool JobPool::run(Job job, const std::function<void()>& queued)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_jobs.size() >= m_maxQueued)
            return false;
        queued();
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void JobPool::stop()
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

void JobPool::work()
{
    for (;;) {
        Job job;
        bool stopping = false;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            stopping = m_stopping;
        }
        job(!stopping);
    }
}
