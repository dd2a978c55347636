#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <list>
#include <memory>

// A relay between a host and the S3 gateway, on loopback, in the test's own event loop: what the host sends goes on
// at once, and what the gateway answers can be held back (a host cut off from its gateway) or let through at a few
// bytes a second (a gateway far away). Bytes are only ever delayed, never changed.
class GatewayRelay {
public:
    explicit GatewayRelay(quint16 gatewayPort)
        : m_gatewayPort(gatewayPort)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { accept(); });
        m_pace.setInterval(kTickMs);
        QObject::connect(&m_pace, &QTimer::timeout, [this] { passAll(); });
        m_pace.start();
    }

    // Connections still open must not call back into pairs half gone.
    ~GatewayRelay()
    {
        for (Pair& pair : m_pairs) {
            pair.host->disconnect();
            pair.gateway->disconnect();
        }
    }
    GatewayRelay(const GatewayRelay&) = delete;
    GatewayRelay& operator=(const GatewayRelay&) = delete;

    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // Answers wait here until released.
    void hold(bool held)
    {
        m_held = held;
        passAll();
    }
    // What the host has sent the gateway so far, on every connection.
    qint64 fromHost() const { return m_fromHost; }
    // At most this many bytes a second on each connection from the gateway; 0 for no limit.
    void limit(qint64 bytesPerSecond) { m_bytesPerSecond = bytesPerSecond; }

private:
    static constexpr int kTickMs = 10;

    struct Pair {
        std::unique_ptr<QTcpSocket> host;
        std::unique_ptr<QTcpSocket> gateway;
        QByteArray owed; // from the gateway, not yet handed on
        bool gatewayClosed = false;
        qint64 allowance = 0;
    };

    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_pairs.push_back(Pair{std::unique_ptr<QTcpSocket>(socket), std::make_unique<QTcpSocket>(), {}, false, 0});
            Pair* pair = &m_pairs.back();
            socket->setParent(nullptr);
            QObject::connect(pair->host.get(), &QTcpSocket::readyRead, [this, pair] {
                const QByteArray sent = pair->host->readAll();
                m_fromHost += sent.size();
                pair->gateway->write(sent);
            });
            QObject::connect(pair->host.get(), &QTcpSocket::disconnected, [pair] { pair->gateway->abort(); });
            QObject::connect(pair->gateway.get(), &QTcpSocket::readyRead, [this, pair] {
                pair->owed += pair->gateway->readAll();
                pass(*pair);
            });
            QObject::connect(pair->gateway.get(), &QTcpSocket::disconnected, [this, pair] {
                pair->gatewayClosed = true;
                pass(*pair);
            });
            pair->gateway->connectToHost(QHostAddress::LocalHost, m_gatewayPort);
            const QByteArray sent = socket->readAll();
            m_fromHost += sent.size();
            pair->gateway->write(sent);
        }
    }

    void pass(Pair& pair)
    {
        if (m_held)
            return;
        const qint64 count =
            m_bytesPerSecond > 0 ? std::min<qint64>(pair.owed.size(), pair.allowance) : pair.owed.size();
        if (count > 0 && pair.host->state() == QAbstractSocket::ConnectedState) {
            pair.host->write(pair.owed.left(count));
            pair.owed.remove(0, count);
            pair.allowance -= count;
        }
        if (pair.owed.isEmpty() && pair.gatewayClosed && pair.host->state() == QAbstractSocket::ConnectedState)
            pair.host->disconnectFromHost();
    }

    // Each tick gives every connection its share of the limit again.
    void passAll()
    {
        for (Pair& pair : m_pairs) {
            pair.allowance = m_bytesPerSecond * kTickMs / 1000;
            pass(pair);
        }
    }

    const quint16 m_gatewayPort;
    QTcpServer m_server;
    QTimer m_pace;
    std::list<Pair> m_pairs;
    bool m_held = false;
    qint64 m_bytesPerSecond = 0;
    qint64 m_fromHost = 0;
};
