/*
 * Ends the routing with a plain refusal, once the peer is admitted.
 */
#include "routes/NotFoundRoute.h"

#include "access/Access.h"
#include "http/Request.h"

#include <algorithm>

// The list holds views and not copies, so the paths' characters have to outlive the route.
NotFoundRoute::NotFoundRoute(const Access& access, std::vector<std::string_view> postOnlyPaths)
    : Route("other")
    , m_access(access)
    , m_postOnlyPaths(std::move(postOnlyPaths))
{}

std::optional<Answer> NotFoundRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    if (std::find(m_postOnlyPaths.begin(), m_postOnlyPaths.end(), request.path) != m_postOnlyPaths.end())
        return Answer::error({405, "只接受 POST"});
    return Answer::error({404, "没有这个地址"});
}
