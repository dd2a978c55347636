#include "BusyWait.h"

#include "HttpCall.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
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
    if (const auto* widget = qobject_cast<QWidget*>(watched))
        return widget->window() == modal;
    if (const auto* window = qobject_cast<QWindow*>(watched))
        return window == modal->windowHandle();
    return false;
}

class InputBlocker : public QObject {
public:
    InputBlocker(HttpCall& call, QWidget* mainWindow)
        : m_call(call)
        , m_mainWindow(mainWindow)
    {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (isUserInput(event->type())) {
            if (belongsToModalDialog(watched))
                return false;
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                m_call.abort(QStringLiteral("已取消"));
            return true;
        }
        if (event->type() == QEvent::Close && watched == m_mainWindow)
            m_call.abort(QStringLiteral("窗口已关闭，上传已取消"));
        return false;
    }

private:
    HttpCall& m_call;
    QWidget* m_mainWindow;
};
} // namespace

void waitWhileBusy(HttpCall& call, QWidget* mainWindow)
{
    if (call.isFinished())
        return;
    QEventLoop loop;
    QObject::connect(&call, &HttpCall::finished, &loop, &QEventLoop::quit);
    InputBlocker blocker(call, mainWindow);
    qApp->installEventFilter(&blocker);
    loop.exec();
    qApp->removeEventFilter(&blocker);
    // The loop also ends when the application quits; the request must not outlive the wait.
    call.abort(QStringLiteral("程序正在退出，上传已取消"));
}
