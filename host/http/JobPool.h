#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Work that would hold a serving thread (a password check takes a core for up to a second; an object store may not
// answer for seconds; a network fetch may take a minute) runs on threads of a pool while its connection waits,
// suspended. Threads start when work first needs them, up to the pool's size, and the queue is bounded, so that a
// flood is answered "busy" instead of growing without end.
class JobPool {
public:
    // A job; ran is false when the pool stopped before it could run.
    using Job = std::function<void(bool ran)>;
    enum class Queued { Yes, Full, NoThread };

    // failStarts: for tests, this many thread starts fail as they do when the process is out of threads.
    JobPool(unsigned threads, unsigned maxQueued, unsigned failStarts = 0);
    ~JobPool();

    // Queues the job, calling queued() first under the pool's lock (so that the job never runs before it). Full when
    // every thread is busy and maxQueued jobs already wait; NoThread when no thread could start for it. Neither is
    // called then.
    Queued run(Job job, const std::function<void()>& queued);
    // Hands what waits back unrun, at once, and gives running jobs until the deadline to end; false when some still
    // run then. Later jobs are refused.
    bool stop(std::chrono::steady_clock::time_point deadline);
    // Jobs queued or running.
    int busy() const { return m_busy; }

private:
    void work();

    const unsigned m_maxThreads;
    const unsigned m_maxQueued;
    std::atomic<unsigned> m_failStarts;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::deque<Job> m_jobs;
    unsigned m_idle = 0;
    unsigned m_running = 0;
    std::atomic<int> m_busy{0};
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
