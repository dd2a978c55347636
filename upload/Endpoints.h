#pragma once

#include <QString>
#include <QStringList>

// The image API's three upload endpoints, all on one host; the order is the order of the list the user picks from.
inline const QStringList kEndpointPaths{
    QStringLiteral("/api/image.ali"),
    QStringLiteral("/api/image.jd"),
    QStringLiteral("/api/image.sogou"),
};

inline QStringList endpointUrls(const QString& apiBase)
{
    QStringList urls;
    for (const QString& path : kEndpointPaths)
        urls << apiBase + path;
    return urls;
}
