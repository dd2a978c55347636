#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class Store;

// Whether the store can be written and read, as /healthz tells it. The check writes and syncs a small file, so it
// runs on a thread of its own: a request reads the last result and, when that is older than a second, asks for a new
// one, without waiting for it. Nothing is checked while nobody asks.
class HealthProbe {
public:
    static constexpr std::chrono::seconds kReuse{1};

    // Checks once before it returns, so that the first answer is a real one.
    explicit HealthProbe(Store& store);
    ~HealthProbe();
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    bool healthy();

private:
    void run();

    Store& m_store;
    std::atomic<bool> m_healthy{false};
    std::atomic<std::chrono::steady_clock::rep> m_checked{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_stopping = false;
    std::thread m_thread;
};
