/*
 * Builds the health and metrics answers, both marked no-store so that caches don't replay an old
 * state. Health keeps its last result between calls, shared by all callers, while metrics are
 * rendered afresh each time.
 */
#include "StatusRoutes.h"

#include "Metrics.h"
#include "Store.h"

#include <chrono>
#include <mutex>

namespace {
// A check writes a small file; asked more often than this, the last answer stands.
constexpr std::chrono::seconds kHealthReuse{1};
} // namespace

Answer health(Store& store)
{
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point checked;
    static bool healthy = false;
    {
        // Held through the store's check too, so callers arriving together wait instead of
        // checking at once.
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        // A default time point means never checked, so the first call always asks the store.
        if (checked == std::chrono::steady_clock::time_point() || now - checked >= kHealthReuse) {
            healthy = store.healthy();
            checked = now;
        }
    }
    Answer answer;
    answer.status = healthy ? 200 : 503;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = healthy ? R"({"status":"ok"})" : R"({"status":"store unavailable"})";
    answer.headers = {{"Cache-Control", "no-store"}};
    return answer;
}

Answer metricsPage(const Metrics& metrics, int fetchesRunning, std::uint64_t connectionsCut)
{
    Answer answer;
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = metrics.text(fetchesRunning, connectionsCut);
    answer.headers = {{"Cache-Control", "no-store"}};
    return answer;
}
