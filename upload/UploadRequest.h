#pragma once

#include "HttpRequest.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

// The POST of a form body to an upload endpoint.
HttpRequest uploadRequest(const QUrl& endpoint, const QByteArray& contentType, QByteArray body,
                          const QString& userAgent);
