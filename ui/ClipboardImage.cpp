#include "ClipboardImage.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>

namespace {
const QByteArray kPngSignature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
}

bool ClipboardImage::isOfferedBy(const QMimeData& data)
{
    return !data.hasText() && !data.hasUrls() && (data.hasFormat(kMimeType) || data.hasImage());
}

std::optional<QByteArray> ClipboardImage::pngOf(const QMimeData& data)
{
    if (!isOfferedBy(data))
        return std::nullopt;
    // Re-encoding would cost time and could change the bytes; a PNG that is there already goes as it is.
    if (data.hasFormat(kMimeType)) {
        if (QByteArray png = data.data(kMimeType); png.startsWith(kPngSignature))
            return png;
    }
    const auto image = qvariant_cast<QImage>(data.imageData());
    if (image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return png;
}
