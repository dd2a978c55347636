#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Work that would hold a serving thread (a password check takes a core for up to a second; an object store may not
// answer for seconds) runs on threads of its own while its connection waits, suspended. The queue is bounded, so that
// a flood is answered "busy" instead of growing without end.
class JobPool {
public:
    // A job; ran is false when the pool stopped before it could run.
    using Job = std::function<void(bool ran)>;

    JobPool(unsigned threads, unsigned maxQueued);
    ~JobPool();

    // Queues the job, calling queued() first under the pool's lock (so that the job never runs before it); false,
    // with neither called, when maxQueued jobs already wait.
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
