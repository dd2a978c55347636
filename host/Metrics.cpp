/*
 * Adds up finished requests and upload durations and writes them out as Prometheus text. request()
 * and uploadTook() are separate entry points: the first counts by route and status, the second
 * fills the histogram. One mutex guards all the counters, and text() holds it throughout, so a
 * scrape never sees half of an update.
 */
#include "Metrics.h"

#include <algorithm>
#include <cstdio>

namespace {
// The statuses counted as refusals of an upload, by their reason.
constexpr std::array kRefusals{403, 413, 415, 422, 429, 451};

// %g drops trailing zeros, so the bucket labels read "0.25" and "60" rather than "0.250000" and
// "60.000000".
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
} // namespace

void Metrics::request(const std::string& route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut)
{
    std::lock_guard lock(m_mutex);
    // A pair not seen before starts at 0. text() writes the route between quotes as it stands, so
    // it must hold no quote, backslash or line break.
    ++m_requests[{route, status}];
    m_bytesIn += bytesIn;
    m_bytesOut += bytesOut;
    if (route != "upload")
        return;
    // Only the listed statuses count as refusals: an upload answered 413 does, one answered 404
    // does not.
    if (std::find(kRefusals.begin(), kRefusals.end(), status) != kRefusals.end())
        ++m_refusals[status];
    if (status == 500 || status == 507)
        ++m_storeErrors;
}

void Metrics::uploadTook(double seconds)
{
    std::lock_guard lock(m_mutex);
    // The buckets are cumulative, as the format wants: 0.3 seconds adds one to each bound from 0.5
    // to 60, seven in all. An upload of 90 seconds is in none of them and shows only in m_uploads.
    for (std::size_t i = 0; i < kUploadBuckets.size(); ++i)
        if (seconds <= kUploadBuckets[i])
            ++m_uploadBuckets[i];
    ++m_uploads;
    m_uploadSeconds += seconds;
}

std::string Metrics::text(int fetchesRunning) const
{
    std::lock_guard lock(m_mutex);
    std::string out;
    out += "# HELP brenvast_requests_total Requests answered, by route and status (0: closed without an answer).\n"
           "# TYPE brenvast_requests_total counter\n";
    for (const auto& [key, count] : m_requests)
        out += "brenvast_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) + "\"} "
               + std::to_string(count) + "\n";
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
    // The counts already include the smaller buckets, so they are written without summing.
    for (std::size_t i = 0; i < kUploadBuckets.size(); ++i)
        out += "brenvast_upload_duration_seconds_bucket{le=\"" + number(kUploadBuckets[i]) + "\"} "
               + std::to_string(m_uploadBuckets[i]) + "\n";
    // The +Inf bucket takes in every upload and therefore equals the count.
    out += "brenvast_upload_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(m_uploads) + "\n"
           + "brenvast_upload_duration_seconds_sum " + number(m_uploadSeconds) + "\n"
           + "brenvast_upload_duration_seconds_count " + std::to_string(m_uploads) + "\n";
    out += "# HELP brenvast_fetches_running Network images being fetched now.\n"
           "# TYPE brenvast_fetches_running gauge\n"
           "brenvast_fetches_running "
           + std::to_string(fetchesRunning) + "\n";
    out += "# HELP brenvast_store_errors_total Uploads that failed in the store (500, 507).\n"
           "# TYPE brenvast_store_errors_total counter\n"
           "brenvast_store_errors_total "
           + std::to_string(m_storeErrors) + "\n";
    out += "# HELP brenvast_upload_refusals_total Uploads refused, by status.\n"
           "# TYPE brenvast_upload_refusals_total counter\n";
    // Goes through the list rather than the map, so that a status not yet seen is still reported,
    // as 0.
    for (const int status : kRefusals) {
        const auto found = m_refusals.find(status);
        out += "brenvast_upload_refusals_total{status=\"" + std::to_string(status) + "\"} "
               + std::to_string(found == m_refusals.end() ? 0 : found->second) + "\n";
    }
    return out;
}
