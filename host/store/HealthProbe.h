#pragma once

#include "base/BackgroundLoop.h"

#include <atomic>
#include <chrono>

class Store;

// Whether the store can be written and read, as /healthz tells it. The check writes and syncs a small file, so it
// runs on a thread of its own: a request reads the last result and, when that is older than a second, asks for a new
// one, without waiting for it. Nothing is checked while nobody asks.
class HealthProbe {
public:
    static constexpr std::chrono::seconds kReuse{1};

    // Checks once before it returns, so that the first answer is a real one.
    explicit HealthProbe(Store& store);
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    bool healthy();

private:
    void check();

    Store& m_store;
    std::atomic<bool> m_healthy{false};
    std::atomic<std::chrono::steady_clock::rep> m_checked{0};
    // Checks when asked to; last, so that it goes first.
    BackgroundLoop m_checks;
};
