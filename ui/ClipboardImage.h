#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <atomic>
#include <optional>

class QMimeData;

// An image pasted or dropped on the window, sent by the local-file upload as a PNG file of this name and type. It
// holds the image as it was offered (PNG bytes, or a bitmap still to be encoded); nothing is copied or encoded until
// it is asked for its PNG.
class ClipboardImage {
public:
    static inline const QString kFileName = QStringLiteral("clipboard.png");
    static inline const QString kMimeType = QStringLiteral("image/png");
    // The most that a pasted image may take, as PNG bytes and as pixels: a form holds its PNG in memory, and a bitmap
    // costs memory and time to encode in proportion to its pixels. Ample for a screenshot of any one screen, 8K too.
    static constexpr qint64 kMaxBytes = 32 * 1024 * 1024;
    static constexpr qint64 kMaxPixels = 50'000'000;

    // The PNG, or why there is none.
    struct Png {
        QByteArray bytes;
        QString error; // empty when there are bytes
    };

    // Whether the data offers an image and neither text nor a link, which keep their own meaning for a paste or drop.
    static bool isOfferedBy(const QMimeData& data);
    // The image that the data offers alone: its PNG bytes when it offers some, else its bitmap. Nothing when no image
    // is offered alone or it cannot be read.
    static std::optional<ClipboardImage> of(const QMimeData& data);

    // Why it is too large to upload, from its sizes alone; nothing when it is not.
    std::optional<QString> refusal() const;
    // Whether asking for its PNG means encoding a bitmap, which takes a while when it is large.
    bool needsEncoding() const { return m_png.isNull(); }
    // Its PNG: the offered bytes as they are, or the bitmap encoded. Encoding gives up at its next write once `stop`
    // is set, and with a refusal once the PNG grows past kMaxBytes. Safe on any thread.
    Png png(const std::atomic_bool& stop) const;

private:
    explicit ClipboardImage(QByteArray png)
        : m_png(std::move(png))
    {}
    explicit ClipboardImage(QImage image)
        : m_image(std::move(image))
    {}

    QByteArray m_png;
    QImage m_image;
};
