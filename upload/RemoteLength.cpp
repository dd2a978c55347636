#include "RemoteLength.h"

HttpRequest remoteLengthRequest(const QString& address, const QString& userAgent)
{
    HttpRequest request;
    request.method = "HEAD";
    request.url = QUrl(address);
    request.headers = {
        {"User-Agent", userAgent.toUtf8()},
        {"Accept-Encoding", "identity"},
    };
    return request;
}

RemoteLength remoteLengthFrom(const HttpResult& result)
{
    if (!result.completed())
        return {-1, result.failureText()};
    if (result.status < 200 || result.status > 299)
        return {-1, result.failureText()};
    return {result.contentLength, {}};
}
