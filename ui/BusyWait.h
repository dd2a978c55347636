#pragma once

#include <QEventLoop>
#include <QObject>
#include <QString>

#include <functional>

class QWidget;

// Runs the loop until it quits, keeping the window painted while mouse and keyboard input made meanwhile is dropped
// rather than queued to start a command later. Two things get through: Esc calls abort with "已取消", and a dialog
// that the work itself opens (a proxy login) takes input as usual. Closing the main window calls abort too; closing
// any other window does not.
void runWhileBusy(QEventLoop& loop, QWidget* mainWindow, const std::function<void(const QString&)>& abort);

// Waits for work the way a blocking call would, without freezing the window (see runWhileBusy): a request, or the
// encoding of a pasted image. Work is a QObject with finished(), isFinished() and abort(reason), which ends it and
// is followed by finished().
template <typename Work> void waitWhileBusy(Work& work, QWidget* mainWindow)
{
    if (work.isFinished())
        return;
    QEventLoop loop;
    QObject::connect(&work, &Work::finished, &loop, &QEventLoop::quit);
    runWhileBusy(loop, mainWindow, [&work](const QString& reason) { work.abort(reason); });
    // The loop also ends when the application quits; the work must not outlive the wait.
    work.abort(QStringLiteral("程序正在退出，上传已取消"));
}
