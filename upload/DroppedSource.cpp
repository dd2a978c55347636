/*
 * Classifies a drop by its first URL, trying a local file before a web address.
 */
#include "DroppedSource.h"

#include "MimeTypes.h"

#include <QDir>

DroppedSource DroppedSource::of(const QList<QUrl>& urls)
{
    if (urls.isEmpty())
        return {};
    const QUrl& url = urls.constFirst();
    if (url.isLocalFile()) {
        const QString path = QDir::toNativeSeparators(url.toLocalFile());
        if (MimeTypes::system().typeOf(path).startsWith(QStringLiteral("image/")))
            return {Kind::LocalImage, path};
        return {};
    }
    if ((url.scheme() == QStringLiteral("http") || url.scheme() == QStringLiteral("https")) && !url.host().isEmpty())
        return {Kind::WebAddress, url.toString()};
    return {};
}
