#include "ImagePaste.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QWidget>

ImagePaste::ImagePaste(QWidget* window)
    : QObject(window)
    , m_window(window)
{
    // On the application, so that the keys are seen before a focused text field takes them as its own paste.
    qApp->installEventFilter(this);
}

bool ImagePaste::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!key->matches(QKeySequence::Paste))
        return false;
    const auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != m_window)
        return false;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // Keys held down upload once, not once more for each repeat that comes after the upload.
    if (key->isAutoRepeat())
        return data && ClipboardImage::isOfferedBy(*data);
    const auto image = data ? ClipboardImage::of(*data) : std::nullopt;
    if (!image)
        return false;
    Q_EMIT imagePasted(*image);
    return true;
}
