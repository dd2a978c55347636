#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QMimeData;

// An image pasted or dropped on the window, sent by the local-file upload as a PNG file of this name and type.
struct ClipboardImage {
    static inline const QString kFileName = QStringLiteral("clipboard.png");
    static inline const QString kMimeType = QStringLiteral("image/png");

    // Whether the data offers an image and neither text nor a link, which keep their own meaning for a paste or drop.
    static bool isOfferedBy(const QMimeData& data);
    // The image as PNG: the offered PNG bytes unchanged, or else the offered image encoded. Nothing when no image is
    // offered alone or it cannot be read.
    static std::optional<QByteArray> pngOf(const QMimeData& data);
};
