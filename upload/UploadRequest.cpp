/*
 * Builds the HttpRequest for an already encoded form, without sending it.
 */
#include "UploadRequest.h"

HttpRequest uploadRequest(const QUrl& endpoint, const QByteArray& contentType, QByteArray body,
                          const QString& userAgent)
{
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    // A multipart contentType must carry the boundary used in body; identity asks for an
    // uncompressed reply.
    request.headers = {
        {"User-Agent", userAgent.toUtf8()},
        {"Content-Type", contentType},
        {"Accept-Encoding", "identity"},
    };
    request.body = std::move(body);
    request.asksLogin = true;
    return request;
}
