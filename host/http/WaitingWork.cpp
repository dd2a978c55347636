#include "WaitingWork.h"

#include "Request.h"

#include <microhttpd.h>

WaitingWork::WaitingWork(unsigned maxQueuedLogins, unsigned failFetchThreads)
    : m_pools{std::make_unique<JobPool>(kLoginThreads, maxQueuedLogins),
              std::make_unique<JobPool>(kStore.threads, kStore.maxQueued),
              std::make_unique<JobPool>(kFetches.threads, kFetches.maxQueued, failFetchThreads),
              std::make_unique<JobPool>(kImages.threads, kImages.maxQueued)}
{}

WaitingWork::Started WaitingWork::suspend(Pool pool, Request& request, std::function<Resumed()> work, Resumed givenUp)
{
    auto slot = std::make_shared<WaitSlot>();
    MHD_Connection* const connection = request.connection;
    auto job = [slot, connection, work = std::move(work), givenUp = std::move(givenUp)](bool ran) {
        try {
            slot->resumed = ran ? work() : givenUp;
        } catch (...) {
            slot->resumed = [](Request&) { return std::optional<Answer>(Answer::error({500, "服务器内部错误"})); };
        }
        MHD_resume_connection(connection);
    };
    switch (m_pools[std::size_t(pool)]->run(std::move(job), [&] { MHD_suspend_connection(connection); })) {
    case JobPool::Queued::Full:
        return Started::Full;
    case JobPool::Queued::NoThread:
        return Started::NoThread;
    case JobPool::Queued::Yes:
        break;
    }
    request.waiting = std::move(slot);
    if (request.watched)
        request.watched->exempt(); // waits for us, not for the client
    return Started::Suspended;
}

Resumed WaitingWork::takeResult(Request& request)
{
    Resumed resumed = std::move(request.waiting->resumed);
    request.waiting.reset();
    return resumed;
}

bool WaitingWork::stop(std::chrono::steady_clock::time_point deadline)
{
    bool stopped = true;
    for (auto& pool : m_pools)
        stopped = pool->stop(deadline) && stopped;
    return stopped;
}
