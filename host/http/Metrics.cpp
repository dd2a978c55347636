#include "http/Metrics.h"

#include <cstdio>

namespace {
constexpr std::array<const char*, Metrics::kRoutes> kRouteNames{"upload", "image",   "front",
                                                                "health", "metrics", "other"};
// The statuses counted as refusals of an upload, by their reason, and those that are the store's failures.
constexpr std::array kRefusals{403, 413, 415, 422, 429, 451};
constexpr std::array kStoreErrors{500, 507};

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
} // namespace

void Metrics::request(Route route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut)
{
    const auto index = status >= 0 && std::size_t(status) < kStatuses ? std::size_t(status) : 0;
    ++m_requests[std::size_t(route)][index];
    m_bytesIn += bytesIn;
    m_bytesOut += bytesOut;
}

void Metrics::uploadTook(double seconds)
{
    for (std::size_t i = 0; i < kUploadBuckets.size(); ++i)
        if (seconds <= kUploadBuckets[i])
            ++m_uploadBuckets[i];
    ++m_uploads;
    m_uploadMicroseconds += std::uint64_t(seconds * 1e6);
}

std::string Metrics::text(int fetchesRunning, std::uint64_t connectionsCut) const
{
    const auto& uploads = m_requests[std::size_t(Route::Upload)];
    std::string out;
    out += "# HELP brenvast_requests_total Requests answered, by route and status (0: closed without an answer).\n"
           "# TYPE brenvast_requests_total counter\n";
    for (std::size_t route = 0; route < kRoutes; ++route)
        for (std::size_t status = 0; status < kStatuses; ++status)
            if (const std::uint64_t count = m_requests[route][status])
                out += std::string("brenvast_requests_total{route=\"") + kRouteNames[route] + "\",status=\""
                       + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
    out += "# HELP brenvast_received_bytes_total Request body bytes received.\n"
           "# TYPE brenvast_received_bytes_total counter\n"
           "brenvast_received_bytes_total "
           + std::to_string(m_bytesIn)
           + "\n# HELP brenvast_sent_bytes_total Response body bytes sent.\n"
             "# TYPE brenvast_sent_bytes_total counter\n"
             "brenvast_sent_bytes_total "
           + std::to_string(m_bytesOut) + "\n";
    out += "# HELP brenvast_upload_duration_seconds Time from an upload's headers to its answer.\n"
           "# TYPE brenvast_upload_duration_seconds histogram\n";
    for (std::size_t i = 0; i < kUploadBuckets.size(); ++i)
        out += "brenvast_upload_duration_seconds_bucket{le=\"" + number(kUploadBuckets[i]) + "\"} "
               + std::to_string(m_uploadBuckets[i]) + "\n";
    out += "brenvast_upload_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(m_uploads) + "\n"
           + "brenvast_upload_duration_seconds_sum " + number(double(m_uploadMicroseconds) / 1e6) + "\n"
           + "brenvast_upload_duration_seconds_count " + std::to_string(m_uploads) + "\n";
    out += "# HELP brenvast_fetches_running Network images being fetched now.\n"
           "# TYPE brenvast_fetches_running gauge\n"
           "brenvast_fetches_running "
           + std::to_string(fetchesRunning) + "\n";
    out += "# HELP brenvast_connections_cut_total Connections shut for sending their request too slowly.\n"
           "# TYPE brenvast_connections_cut_total counter\n"
           "brenvast_connections_cut_total "
           + std::to_string(connectionsCut) + "\n";
    std::uint64_t storeErrors = 0;
    for (const int status : kStoreErrors)
        storeErrors += uploads[std::size_t(status)];
    out += "# HELP brenvast_store_errors_total Uploads that failed in the store (500, 507).\n"
           "# TYPE brenvast_store_errors_total counter\n"
           "brenvast_store_errors_total "
           + std::to_string(storeErrors) + "\n";
    out += "# HELP brenvast_upload_refusals_total Uploads refused, by status.\n"
           "# TYPE brenvast_upload_refusals_total counter\n";
    for (const int status : kRefusals)
        out += "brenvast_upload_refusals_total{status=\"" + std::to_string(status) + "\"} "
               + std::to_string(uploads[std::size_t(status)]) + "\n";
    return out;
}
