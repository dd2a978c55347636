/*
 * Puts the server's and the thumbnails' metrics into one text answer, after two checks: who may
 * read them, made while matching, and the general admission of the peer.
 */
#include "routes/MetricsRoute.h"

#include "access/Access.h"
#include "http/Request.h"
#include "http/Server.h"
#include "store/Thumbnails.h"

MetricsRoute::MetricsRoute(const Server& server, const Thumbnails& thumbnails, const Access& access)
    : Route("metrics")
    , m_server(server)
    , m_thumbnails(thumbnails)
    , m_access(access)
{}

bool MetricsRoute::matches(const Request& request) const
{
    // Others are told there is no such page.
    return request.isRead() && request.path == "/metrics" && m_access.mayReadMetrics(request);
}

std::optional<Answer> MetricsRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    Answer answer;
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    // Joined without a separator, so the server's text has to end its last line itself.
    answer.body = m_server.metricsText() + m_thumbnails.metricsText();
    answer.headers = {{"Cache-Control", "no-store"}};
    return answer;
}
