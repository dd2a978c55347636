#include "routes/StatusRoutes.h"

#include "http/Metrics.h"
#include "store/HealthProbe.h"

Answer health(HealthProbe& probe)
{
    const bool healthy = probe.healthy();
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
