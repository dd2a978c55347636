#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Password checks on threads of their own. A bcrypt or yescrypt check takes a core for up to a second; on a serving
// thread it would hold up every connection that thread serves. The queue is bounded, so that a flood of guesses is
// answered "busy" instead of growing without end.
class LoginPool {
public:
    static constexpr unsigned kThreads = 2;
    static constexpr unsigned kDefaultMaxQueued = 32;

    // A check; ran is false when the pool stopped before it could run.
    using Job = std::function<void(bool ran)>;

    explicit LoginPool(unsigned maxQueued);
    ~LoginPool();

    // Queues the job, calling queued() first under the pool's lock (so that the job never runs before it); false,
    // with neither called, when maxQueued checks already wait.
    bool run(Job job, const std::function<void()>& queued);
    // Runs what is running to its end and hands what waits back unrun; later jobs are refused.
    void stop();

private:
    void work();

    const unsigned m_maxQueued;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
