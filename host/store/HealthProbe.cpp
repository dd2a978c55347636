#include "store/HealthProbe.h"

#include "store/Store.h"

HealthProbe::HealthProbe(Store& store)
    : m_store(store)
    , m_healthy(store.healthy())
    , m_checked(std::chrono::steady_clock::now().time_since_epoch().count())
    , m_thread([this] { run(); })
{}

HealthProbe::~HealthProbe()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool HealthProbe::healthy()
{
    const std::chrono::steady_clock::time_point checked{std::chrono::steady_clock::duration(m_checked.load())};
    if (std::chrono::steady_clock::now() - checked >= kReuse) {
        {
            std::lock_guard lock(m_mutex);
            m_wanted = true;
        }
        m_wake.notify_one();
    }
    return m_healthy;
}

void HealthProbe::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_wanted || m_stopping; });
        if (m_stopping)
            return;
        m_wanted = false;
        lock.unlock();
        m_healthy = m_store.healthy();
        m_checked = std::chrono::steady_clock::now().time_since_epoch().count();
        lock.lock();
    }
}
