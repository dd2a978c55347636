/*
 * Runs a nested event loop with a filter on the application, so that painting, timers and network
 * replies go on while input is held back. The filter sorts events by type, then lets input through
 * if its target is the active modal dialog. Esc and closing the main window go to the caller's
 * abort, which has to make the loop quit, since nothing here does so itself.
 */
#include "BusyWait.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

namespace {
bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// A modal dialog that came up during the wait (a proxy login) is the user's to answer.
bool belongsToModalDialog(QObject* watched)
{
    const QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return false;
    // Input reaches the filter first for the native window and then for the widget inside it; both
    // must pass, or the dialog would get nothing.
    if (const auto* widget = qobject_cast<QWidget*>(watched))
        return widget->window() == modal;
    if (const auto* window = qobject_cast<QWindow*>(watched))
        return window == modal->windowHandle();
    return false;
}

class InputBlocker : public QObject {
public:
    InputBlocker(const std::function<void(const QString&)>& abort, QWidget* mainWindow)
        : m_abort(abort)
        , m_mainWindow(mainWindow)
    {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (isUserInput(event->type())) {
            // Asked before the Esc test, so that Esc in a dialog answers that dialog and does not
            // abort the wait.
            if (belongsToModalDialog(watched))
                return false;
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                m_abort(QStringLiteral("已取消"));
            return true;
        }
        if (event->type() == QEvent::Close && watched == m_mainWindow)
            m_abort(QStringLiteral("窗口已关闭，上传已取消"));
        // The close itself still goes ahead, after the abort.
        return false;
    }

private:
    // A reference: the function must outlive the filter, as runWhileBusy's parameter does.
    const std::function<void(const QString&)>& m_abort;
    QWidget* m_mainWindow;
};
} // namespace

void runWhileBusy(QEventLoop& loop, QWidget* mainWindow, const std::function<void(const QString&)>& abort)
{
    InputBlocker blocker(abort, mainWindow);
    // The filter installed last runs first, so paste keys are dropped before ImagePaste sees them.
    qApp->installEventFilter(&blocker);
    loop.exec();
    qApp->removeEventFilter(&blocker);
}
