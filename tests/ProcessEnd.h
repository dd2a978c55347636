#pragma once

#include <QProcess>

// Waits until the process has ended. QProcess::waitForFinished() says false for a process whose end the event loop
// has already taken in, and a test that waited on anything else (a reply, a socket, qWait) ran that loop.
inline bool waitForEnd(QProcess& process, int waitMs = 30'000)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(waitMs);
}
