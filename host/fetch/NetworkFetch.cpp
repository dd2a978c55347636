#include "NetworkFetch.h"

#include "Request.h"

#include <microhttpd.h>

#include <system_error>

FetchJob::~FetchJob()
{
    if (m_thread.joinable())
        m_thread.join();
}

std::unique_ptr<Ingest> FetchJob::takeImage()
{
    if (m_thread.joinable())
        m_thread.join();
    return std::move(m_image);
}

NetworkFetches::NetworkFetches(Store& store, FetchPolicy policy, unsigned failThreads)
    : m_store(store)
    , m_policy(std::move(policy))
    , m_failThreads(failThreads)
{
    m_policy.cancel = &m_cancel;
}

std::optional<HostError> NetworkFetches::start(Request& request, const std::string& address)
{
    if (m_running.fetch_add(1) >= kMaxFetches) {
        --m_running;
        return HostError{503, "正在抓取的网络图片太多，请稍后再试"};
    }
    auto job = std::make_unique<FetchJob>();
    FetchJob* const started = job.get();
    MHD_Connection* const connection = request.connection;
    // The thread starts before the connection is suspended: if it cannot start, nothing is left to undo but the count.
    try {
        if (unsigned left = m_failThreads; left > 0 && m_failThreads.compare_exchange_strong(left, left - 1))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        started->m_thread =
            std::thread([this, connection, started, address, suspended = started->m_suspended.get_future()] {
                suspended.wait();
                started->m_image = m_store.begin();
                started->m_failure = fetchInto(address, *started->m_image, m_policy);
                started->m_done = true;
                MHD_resume_connection(connection);
                // Counted down only once the connection is back, so that a stop never finds it still suspended.
                --m_running;
            });
    } catch (const std::system_error&) {
        --m_running;
        return HostError{503, "服务器繁忙，请稍后再试"};
    }
    request.fetch = std::move(job);
    MHD_suspend_connection(connection);
    started->m_suspended.set_value();
    return std::nullopt;
}
