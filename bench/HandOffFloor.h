#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <functional>

// Milliseconds for as many round trips as Qt 6.4's QNetworkReplyHttpImpl makes for a body of this size: its HTTP
// thread asks the manager's thread for the next piece (a queued call), which copies at most 16 KiB and sends it back
// (another). Two threads of their own play the parts, doing nothing else: no socket, no window.
inline double handOffFloor(qint64 bytes)
{
    constexpr qint64 kPiece = 16 * 1024;
    QThread httpThread;
    QThread managerThread;
    httpThread.start();
    managerThread.start();
    QObject http;
    http.moveToThread(&httpThread);
    QObject manager;
    manager.moveToThread(&managerThread);
    QEventLoop loop;
    const QByteArray body(kPiece, 'x');
    qint64 left = (bytes + kPiece - 1) / kPiece;
    std::function<void()> ask = [&] {
        QMetaObject::invokeMethod(&manager, [&] {
            QMetaObject::invokeMethod(&http, [&, piece = QByteArray(body.constData(), body.size())] {
                if (--left > 0)
                    ask();
                else
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit);
            });
        });
    };
    QElapsedTimer clock;
    clock.start();
    QMetaObject::invokeMethod(&http, ask);
    loop.exec();
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    for (QThread* thread : {&httpThread, &managerThread}) {
        thread->quit();
        thread->wait();
    }
    return elapsed;
}
