#include "ClipboardImage.h"

#include "SizeText.h"

#include <QImageWriter>
#include <QMimeData>

namespace {
const QByteArray kPngSignature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
constexpr qint64 kPixelsPerWan = 10'000; // Chinese counts large numbers in 万

QString tooLarge(const QString& detail)
{
    return QStringLiteral("图片超过大小限制（%1）").arg(detail);
}

// Takes what the PNG writer writes until it grows past a bound or the encoding is to stop; then fails the write,
// which ends the encoding at once rather than after the whole image.
class BoundedOutput : public QIODevice {
public:
    BoundedOutput(QByteArray& bytes, qint64 maximum, const std::atomic_bool& stop)
        : m_bytes(bytes)
        , m_maximum(maximum)
        , m_stop(stop)
    {}

    bool isSequential() const override { return true; }
    bool overflowed() const { return m_overflowed; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_stop.load(std::memory_order_relaxed))
            return -1;
        if (m_bytes.size() + size > m_maximum) {
            m_overflowed = true;
            return -1;
        }
        m_bytes.append(data, size);
        return size;
    }

private:
    QByteArray& m_bytes;
    const qint64 m_maximum;
    const std::atomic_bool& m_stop;
    bool m_overflowed = false;
};
} // namespace

bool ClipboardImage::isOfferedBy(const QMimeData& data)
{
    return !data.hasText() && !data.hasUrls() && (data.hasFormat(kMimeType) || data.hasImage());
}

std::optional<ClipboardImage> ClipboardImage::of(const QMimeData& data)
{
    if (!isOfferedBy(data))
        return std::nullopt;
    // Re-encoding would cost time and could change the bytes; a PNG that is there already goes as it is.
    if (data.hasFormat(kMimeType)) {
        if (QByteArray png = data.data(kMimeType); png.startsWith(kPngSignature))
            return ClipboardImage(std::move(png));
    }
    auto image = qvariant_cast<QImage>(data.imageData());
    if (image.isNull())
        return std::nullopt;
    return ClipboardImage(std::move(image));
}

std::optional<QString> ClipboardImage::refusal() const
{
    if (!needsEncoding()) {
        if (m_png.size() <= kMaxBytes)
            return std::nullopt;
        return tooLarge(QStringLiteral("%1，最多 %2").arg(sizeText(m_png.size()), sizeText(kMaxBytes)));
    }
    if (qint64(m_image.width()) * m_image.height() <= kMaxPixels)
        return std::nullopt;
    return tooLarge(QStringLiteral("%1×%2 像素，最多 %3 万像素")
                        .arg(m_image.width())
                        .arg(m_image.height())
                        .arg(kMaxPixels / kPixelsPerWan));
}

ClipboardImage::Png ClipboardImage::png(const std::atomic_bool& stop) const
{
    if (!needsEncoding())
        return {m_png, {}};
    QByteArray bytes;
    BoundedOutput output(bytes, kMaxBytes, stop);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "png");
    if (writer.write(m_image))
        return {bytes, {}};
    if (output.overflowed())
        return {{}, tooLarge(QStringLiteral("PNG 超过 %1").arg(sizeText(kMaxBytes)))};
    if (stop.load())
        return {{}, QStringLiteral("已取消")};
    return {{}, QStringLiteral("无法把图片编码为 PNG: %1").arg(writer.errorString())};
}
