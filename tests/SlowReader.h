#pragma once

// A client on a poor link: a GET whose answer is taken a little at a time through a small receive window.
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

// Connects, takes at most this much into its own buffer, and asks for the path, closing after the answer. With a
// small window the kernel's receive buffer is that small too; without, it is the system's, which lets the sender
// go a long time between chances to send more.
inline bool openSlowReader(QTcpSocket& socket, quint16 port, const QByteArray& path, qint64 buffer,
                           bool smallWindow = true)
{
    if (smallWindow)
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(buffer));
    socket.setReadBufferSize(buffer);
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5'000))
        return false;
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return true;
}

// Takes up to this many bytes every 100 ms until the other side closes: the whole raw answer, or what came within
// the time-out (which the caller sees in what it got).
inline QByteArray readSlowly(QTcpSocket& socket, qint64 bytesPerTick, int timeoutMs = 60'000)
{
    constexpr int kTickMs = 100;
    QByteArray got;
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] { got += socket.read(bytesPerTick); });
    drip.start(kTickMs);
    [[maybe_unused]] const bool closed = QTest::qWaitFor(
        [&] { return socket.state() == QAbstractSocket::UnconnectedState && socket.bytesAvailable() == 0; }, timeoutMs);
    drip.stop();
    return got + socket.readAll();
}
