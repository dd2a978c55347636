#include "StoreCalls.h"

#include "Request.h"
#include "Store.h"

#include <microhttpd.h>

namespace {
Answer busy()
{
    return Answer::unavailable({503, "图片存储繁忙，请稍后再试"});
}
} // namespace

StoreCalls::StoreCalls(const Store& store)
    : m_pool(store.remote() ? std::make_unique<JobPool>(kThreads, kMaxQueued) : nullptr)
{}

StoreCalls::~StoreCalls() = default;

std::optional<Answer> StoreCalls::run(Request& request, std::function<Answer()> call)
{
    if (!m_pool)
        return call();
    auto later = std::make_shared<LaterAnswer>();
    MHD_Connection* const connection = request.connection;
    auto job = [later, call = std::move(call), connection](bool ran) {
        try {
            later->answer = ran ? call() : busy();
        } catch (...) {
            later->answer = Answer::error({500, "存储失败"});
        }
        MHD_resume_connection(connection);
    };
    if (!m_pool->run(std::move(job), [&] { MHD_suspend_connection(connection); }))
        return busy();
    request.later = std::move(later);
    if (request.watched)
        request.watched->exempt(); // waits for us, not for the client
    return std::nullopt;
}

void StoreCalls::stop()
{
    if (m_pool)
        m_pool->stop();
}
