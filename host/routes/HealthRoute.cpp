/*
 * Reports over HTTP whether the probe finds the store healthy, to peers that are admitted.
 */
#include "routes/HealthRoute.h"

#include "access/Access.h"
#include "http/Request.h"

HealthRoute::HealthRoute(Store& store, const Access& access)
    : Route("health")
    , m_probe(store)
    , m_access(access)
{}

bool HealthRoute::matches(const Request& request) const
{
    return request.isRead() && request.path == "/healthz";
}

std::optional<Answer> HealthRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    // Asked once and kept, so that the status and the body cannot disagree if the store's state
    // changes in between.
    const bool healthy = m_probe.healthy();
    Answer answer;
    answer.status = healthy ? 200 : 503;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = healthy ? R"({"status":"ok"})" : R"({"status":"store unavailable"})";
    answer.headers = {{"Cache-Control", "no-store"}};
    return answer;
}
