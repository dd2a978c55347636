#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>

// Prints "painted" the moment the window first paints, then, once the program has sat idle for a moment, its
// resident memory in KiB ("rss N"), and ends the program.
inline void reportFirstPaint(QWidget& window)
{
    struct Watcher : QObject {
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && !m_painted) {
                m_painted = true;
                std::printf("painted\n");
                std::fflush(stdout);
                QTimer::singleShot(500, qApp, [] {
                    QFile status(QStringLiteral("/proc/self/status"));
                    status.open(QIODevice::ReadOnly);
                    for (const QByteArray& line : status.readAll().split('\n'))
                        if (line.startsWith("VmRSS:"))
                            std::printf("rss %s\n", line.mid(6).trimmed().split(' ').value(0).constData());
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                });
            }
            return false;
        }
        bool m_painted = false;
    };
    window.installEventFilter(new Watcher);
}
