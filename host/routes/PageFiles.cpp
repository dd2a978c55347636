/*
 * Serves the pages' two scripts and their style sheet from texts built into the program, so no
 * file is read at run time.
 */
#include "routes/PageFiles.h"

#include "PageSources.h"
#include "access/Access.h"
#include "http/Request.h"

PageFiles::PageFiles(const Access& access)
    : Route("page")
    , m_access(access)
{}

bool PageFiles::matches(const Request& request) const
{
    return request.isRead()
           && (request.path == kScriptPath || request.path == kStylePath || request.path == kAccountPath);
}

std::optional<Answer> PageFiles::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    const bool script = request.path != kStylePath;
    Answer answer;
    answer.contentType = script ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
    // Asked again on each visit, so that a new host's page never runs an old script; they are small.
    answer.headers = {{"Cache-Control", "no-cache"}, {"Content-Security-Policy", "default-src 'none'"}};
    // The last case stands for the style sheet without checking. A path added to matches alone
    // would get the style sheet's text under the script type, so it needs its own case here.
    answer.body = request.path == kScriptPath    ? kPageScript
                  : request.path == kAccountPath ? kAccountScript
                                                 : kPageStyle;
    return answer;
}
