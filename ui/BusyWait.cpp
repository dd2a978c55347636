#include "BusyWait.h"

#include "Transfer.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QWidget>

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

class InputBlocker : public QObject {
public:
    explicit InputBlocker(Transfer& transfer)
        : m_transfer(transfer)
    {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (isUserInput(event->type()))
            return true;
        if (event->type() == QEvent::Close) {
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow())
                m_transfer.abort(QStringLiteral("窗口已关闭, 上传已取消"));
        }
        return false;
    }

private:
    Transfer& m_transfer;
};
} // namespace

void waitWhileBusy(Transfer& transfer)
{
    if (transfer.isFinished())
        return;
    QEventLoop loop;
    QObject::connect(&transfer, &Transfer::finished, &loop, &QEventLoop::quit);
    InputBlocker blocker(transfer);
    qApp->installEventFilter(&blocker);
    loop.exec();
    qApp->removeEventFilter(&blocker);
    // The loop also ends when the application quits; the request must not outlive the wait.
    transfer.abort(QStringLiteral("程序正在退出, 上传已取消"));
}
