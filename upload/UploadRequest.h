#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The POST of a form to an upload endpoint. Redirects are not followed: a redirected POST would come back as a GET
// whose answer could pass for the upload's.
QNetworkRequest uploadRequest(const QUrl& endpoint, const QByteArray& contentType, const QString& userAgent);
