/*
 * Fetches each network image on a thread of its own while its HTTP connection is suspended; the
 * thread resumes the connection when it ends, and takeImage() joins it and hands over the ingest.
 */
#include "NetworkFetch.h"

#include "Request.h"

#include <microhttpd.h>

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

NetworkFetches::NetworkFetches(Store& store, FetchPolicy policy)
    : m_store(store)
    , m_policy(std::move(policy))
{
    m_policy.cancel = &m_cancel;
}

std::optional<HostError> NetworkFetches::start(Request& request, const std::string& address)
{
    // fetch_add returns the count before this fetch; a refused one takes its addition back.
    if (m_running.fetch_add(1) >= kMaxFetches) {
        --m_running;
        return HostError{503, "正在抓取的网络图片太多, 请稍后再试"};
    }
    request.fetch = std::make_unique<FetchJob>();
    FetchJob& job = *request.fetch;
    MHD_Connection* connection = request.connection;
    // Suspended before the thread starts, so that the resume cannot come first.
    MHD_suspend_connection(connection);
    job.m_thread = std::thread([this, connection, &job, address] {
        job.m_image = m_store.begin();
        job.m_failure = fetchInto(address, *job.m_image, m_policy);
        job.m_done = true;
        --m_running;
        MHD_resume_connection(connection);
    });
    return std::nullopt;
}
