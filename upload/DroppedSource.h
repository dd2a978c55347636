#pragma once

#include <QList>
#include <QString>
#include <QUrl>

// What a drop on the window can stand for: a local image file for "上传1" or a web address for "上传2".
struct DroppedSource {
    enum class Kind { None, LocalImage, WebAddress };
    Kind kind = Kind::None;
    QString text; // the file's full path, or the address

    // Looks at the first dropped item only. A local file counts when its media type is an image type.
    static DroppedSource of(const QList<QUrl>& urls);
};
