#include "http/Metrics.h"

#include "http/Route.h"

#include <algorithm>
#include <cstdio>

namespace {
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

Metrics::Metrics(const std::vector<Route*>& routes)
{
    for (const Route* route : routes) {
        const std::size_t label = labelOf(route->name());
        m_routes.emplace_back(route, label);
        m_timedLabels[label] = m_timedLabels[label] || route->timed();
    }
    labelOf(kUnrouted);
    m_requests = std::make_unique<ByStatus[]>(m_labels.size());
}

std::size_t Metrics::labelOf(const std::string& name)
{
    const auto found = std::find(m_labels.begin(), m_labels.end(), name);
    if (found != m_labels.end())
        return std::size_t(found - m_labels.begin());
    m_labels.push_back(name);
    m_timedLabels.push_back(false);
    return m_labels.size() - 1;
}

void Metrics::request(const Route* route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut)
{
    const auto row =
        std::find_if(m_routes.begin(), m_routes.end(), [&](const auto& kept) { return kept.first == route; });
    const std::size_t label = row != m_routes.end() ? row->second : m_labels.size() - 1;
    const auto index = status >= 0 && std::size_t(status) < kStatuses ? std::size_t(status) : 0;
    ++m_requests[label][index];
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
    // The timed routes' requests are the uploads.
    const auto uploads = [this](int status) {
        std::uint64_t sum = 0;
        for (std::size_t label = 0; label < m_labels.size(); ++label)
            if (m_timedLabels[label])
                sum += m_requests[label][std::size_t(status)];
        return sum;
    };
    std::string out;
    out += "# HELP brenvast_requests_total Requests answered, by route and status (0: closed without an answer).\n"
           "# TYPE brenvast_requests_total counter\n";
    for (std::size_t label = 0; label < m_labels.size(); ++label)
        for (std::size_t status = 0; status < kStatuses; ++status)
            if (const std::uint64_t count = m_requests[label][status])
                out += "brenvast_requests_total{route=\"" + m_labels[label] + "\",status=\"" + std::to_string(status)
                       + "\"} " + std::to_string(count) + "\n";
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
        storeErrors += uploads(status);
    out += "# HELP brenvast_store_errors_total Uploads that failed in the store (500, 507).\n"
           "# TYPE brenvast_store_errors_total counter\n"
           "brenvast_store_errors_total "
           + std::to_string(storeErrors) + "\n";
    out += "# HELP brenvast_upload_refusals_total Uploads refused, by status.\n"
           "# TYPE brenvast_upload_refusals_total counter\n";
    for (const int status : kRefusals)
        out += "brenvast_upload_refusals_total{status=\"" + std::to_string(status) + "\"} "
               + std::to_string(uploads(status)) + "\n";
    return out;
}
