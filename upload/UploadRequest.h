#pragma once

#include "HttpRequest.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

// The POST of a form body to an upload endpoint. The endpoint is ours: a 401 from it asks the user for a login.
HttpRequest uploadRequest(const QUrl& endpoint, const QByteArray& contentType, QByteArray body,
                          const QString& userAgent);
