#pragma once

#include "HttpRequest.h"
#include "HttpResult.h"

#include <QString>

// What an image's own server says of the image's length.
struct RemoteLength {
    qint64 length = -1; // -1 when the server announces none
    QString error;      // why the query failed; empty when it succeeded
};

// The HEAD request that asks an image's server for its length: through the system's proxy settings like the upload,
// no compression that would hide the length, no redirects. Text that is not an http or https address with a host
// makes a request that fails before anything is sent.
HttpRequest remoteLengthRequest(const QString& address, const QString& userAgent);

// The length from the answer to that request; any status outside 2xx fails the query.
RemoteLength remoteLengthFrom(const HttpResult& result);
