/*
 * Answers from a cached result: healthy() reads it and wakes the loop once it is stale, and
 * check() refreshes it through two shared atomics.
 */
#include "store/HealthProbe.h"

#include "store/Store.h"

HealthProbe::HealthProbe(Store& store)
    : m_store(store)
    , m_healthy(store.healthy())
    , m_checked(std::chrono::steady_clock::now().time_since_epoch().count())
    , m_checks(std::nullopt, [this] { check(); })
{}

bool HealthProbe::healthy()
{
    const std::chrono::steady_clock::time_point checked{std::chrono::steady_clock::duration(m_checked.load())};
    if (std::chrono::steady_clock::now() - checked >= kReuse)
        m_checks.wake();
    return m_healthy;
}

void HealthProbe::check()
{
    // Result before time, so a reader who sees the new time never gets the older result.
    m_healthy = m_store.healthy();
    m_checked = std::chrono::steady_clock::now().time_since_epoch().count();
}
