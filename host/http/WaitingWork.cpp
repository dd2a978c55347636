/*
 * Takes waiting work off the serving threads. suspend() queues a job and suspends the connection;
 * the job puts its outcome into a slot shared with the request and resumes the connection, and
 * takeResult() then gives that outcome to the serving thread. stop() hands back the slots whose
 * work outlasts the deadline.
 */
#include "http/WaitingWork.h"

#include "http/Request.h"

#include <microhttpd.h>

// The order must match the Pool enum, whose value indexes this array.
WaitingWork::WaitingWork(unsigned maxQueuedLogins, unsigned failFetchThreads)
    : m_pools{std::make_unique<JobPool>(kLoginThreads, maxQueuedLogins),
              std::make_unique<JobPool>(kStore.threads, kStore.maxQueued),
              std::make_unique<JobPool>(kFetches.threads, kFetches.maxQueued, failFetchThreads),
              std::make_unique<JobPool>(kImages.threads, kImages.maxQueued)}
{}

WaitingWork::Started WaitingWork::suspend(Pool pool, Request& request, std::function<Resumed()> work, Resumed givenUp)
{
    auto slot = std::make_shared<WaitSlot>();
    slot->connection = request.connection;
    slot->givenUp = std::move(givenUp);
    MHD_Connection* const connection = request.connection;
    auto job = [slot, work = std::move(work)](bool ran) {
        Resumed resumed;
        try {
            resumed = ran ? work() : slot->givenUp;
        } catch (...) {
            // An exception must still fill the slot, or the connection would stay suspended.
            resumed = [](Request&) { return std::optional<Answer>(Answer::error({500, "服务器内部错误"})); };
        }
        slot->handBack(std::move(resumed));
    };
    switch (m_pools[std::size_t(pool)]->run(std::move(job), [&] { MHD_suspend_connection(connection); })) {
    case JobPool::Queued::Full:
        return Started::Full;
    case JobPool::Queued::NoThread:
        return Started::NoThread;
    case JobPool::Queued::Yes:
        break;
    }
    {
        const std::lock_guard lock(m_slotsMutex);
        // Drops slots that neither a job nor a request holds any more, so the list does not keep
        // growing.
        std::erase_if(m_slots, [](const std::weak_ptr<WaitSlot>& kept) { return kept.expired(); });
        m_slots.push_back(slot);
    }
    // The job may have finished already: it fills the slot through its own pointer, so nothing is
    // lost.
    request.waiting = std::move(slot);
    if (request.watched)
        request.watched->exempt(); // waits for us, not for the client
    return Started::Suspended;
}

Resumed WaitingWork::takeResult(Request& request)
{
    Resumed resumed = std::move(request.waiting->resumed);
    // Emptied before the outcome is called, as that may suspend the request again.
    request.waiting.reset();
    return resumed;
}

bool WaitingWork::stop(std::chrono::steady_clock::time_point deadline)
{
    bool stopped = true;
    // stop() stands before the &&, so every pool is stopped even after one has missed the
    // deadline.
    for (auto& pool : m_pools)
        stopped = pool->stop(deadline) && stopped;
    if (stopped)
        return true;
    // The process ends soon after, with that work unfinished: its clients hear so rather than nothing.
    const std::lock_guard lock(m_slotsMutex);
    for (const std::weak_ptr<WaitSlot>& kept : m_slots)
        if (const std::shared_ptr<WaitSlot> slot = kept.lock())
            slot->handBack(slot->givenUp);
    return false;
}

bool WaitSlot::handBack(Resumed outcome)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_handedBack)
            return false;
        // The first caller wins. The outcome is written before the connection resumes and never
        // replaced, so takeResult() needs no lock.
        m_handedBack = true;
        resumed = std::move(outcome);
    }
    MHD_resume_connection(connection);
    return true;
}
