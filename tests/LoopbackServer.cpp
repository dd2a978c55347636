#include "LoopbackServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_WIN
#include <winsock2.h>
// winsock2.h first: windows.h would bring the old winsock.h otherwise.
#include <windows.h>
#else
#include <sys/socket.h>
#endif

struct LoopbackServer::Connection {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    bool answered = false;
    bool closedByServer = false;
};

CannedReply CannedReply::http(int status, const QByteArray& body, const QByteArray& extraHeaders)
{
    CannedReply reply;
    reply.raw = "HTTP/1.1 " + QByteArray::number(status) + " Canned\r\n" + "Content-Type: application/json\r\n"
                + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders
                + "Connection: close\r\n\r\n" + body;
    return reply;
}

LoopbackServer::LoopbackServer(std::unique_ptr<QTcpServer> server, const QHostAddress& address, quint16 port)
    : m_server(std::move(server))
{
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackServer::accept);
    // A fixed port may be taken; callers of one check isListening(). Port 0 always works.
    if (!m_server->listen(address, port) && port == 0)
        qFatal("loopback server: %s", qPrintable(m_server->errorString()));
}

bool LoopbackServer::isListening() const
{
    return m_server->isListening();
}

LoopbackServer::~LoopbackServer() = default;

QUrl LoopbackServer::url(const QString& path) const
{
    QUrl url;
    url.setScheme(m_server->inherits("QSslServer") ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_server->serverAddress().toString());
    url.setPort(m_server->serverPort());
    url.setPath(path);
    return url;
}

quint16 LoopbackServer::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool LoopbackServer::underWine()
{
#ifdef Q_OS_WIN
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

namespace {
QByteArray readCertFile(const char* name)
{
    QFile file(QStringLiteral(BRENVAST_TEST_CERTS "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read test certificate %s", name);
    return file.readAll();
}
} // namespace

std::unique_ptr<QTcpServer> LoopbackServer::tlsServer()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(readCertFile("server.pem")));
    config.setPrivateKey(QSslKey(readCertFile("server.key"), QSsl::Rsa));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(config);
    return server;
}

QSslConfiguration LoopbackServer::trustingTestCa()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({QSslCertificate(readCertFile("ca.pem"))});
    return config;
}

void LoopbackServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        ++m_connections;
        auto* connection = new Connection;
        connection->socket = socket;
        socket->setParent(this); // goes with the server, and the connection's state with it
        QObject::connect(socket, &QObject::destroyed, [connection] { delete connection; });
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { onReadable(connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
            if (!connection->closedByServer)
                ++m_dropped;
            connection->socket->deleteLater();
        });
        onReadable(connection);
    }
}

void LoopbackServer::requireProxyLogin(const QByteArray& user, const QByteArray& password)
{
    m_proxyAuthorization = "Basic " + (user + ':' + password).toBase64();
}

void LoopbackServer::onReadable(Connection* connection)
{
    connection->buffer += connection->socket->readAll();
    if (connection->answered)
        return;
    const qsizetype headEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const RawRequest head = RawRequest::parse(connection->buffer.left(headEnd + 4));
    const QList<QByteArray> lengths = head.values("Content-Length");
    const qsizetype bodyLength = lengths.isEmpty() ? 0 : lengths.constFirst().trimmed().toLongLong();
    const bool early = !m_replies.isEmpty() && m_replies.head().beforeBody;
    if (connection->buffer.size() < headEnd + 4 + bodyLength && !early)
        return;

    connection->answered = true;
    if (!m_proxyAuthorization.isEmpty() && !head.values("Proxy-Authorization").contains(m_proxyAuthorization)) {
        ++m_challenges;
        answer(connection, {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\", "
                            "charset=\"UTF-8\"\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n"});
        return;
    }
    m_requests << connection->buffer.left(headEnd + 4 + bodyLength);
    CannedReply reply;
    if (m_replies.isEmpty()) {
        ++m_unexpected;
        reply = CannedReply::http(599, "sentinel: no reply was expected");
    } else {
        reply = m_replies.dequeue();
    }
    Q_EMIT requestReceived();
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, connection->socket, [this, connection, reply] { answer(connection, reply); });
    else
        answer(connection, reply);
}

void LoopbackServer::answer(Connection* connection, const CannedReply& reply)
{
    QTcpSocket* socket = connection->socket;
    socket->write(reply.raw);
    if (!reply.stream.isEmpty()) {
        stream(connection, reply);
        return;
    }
    switch (reply.kind) {
    case CannedReply::Kind::Respond:
        connection->closedByServer = true;
        socket->disconnectFromHost();
        break;
    case CannedReply::Kind::Reset: {
        connection->closedByServer = true;
        socket->flush();
        // A zero linger time turns the close into a reset.
        const linger hard{1, 0};
#ifdef Q_OS_WIN
        ::setsockopt(SOCKET(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                     sizeof hard);
#else
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
        socket->abort();
        break;
    }
    case CannedReply::Kind::Hang:
        break;
    }
}

void LoopbackServer::stream(Connection* connection, const CannedReply& reply)
{
    // Never more than this waits in the server's own buffer, however slowly the client reads.
    constexpr qint64 kStreamBacklog = 1024 * 1024;
    QTcpSocket* socket = connection->socket;
    auto* timer = new QTimer(socket);
    auto* clock = new QElapsedTimer;
    clock->start();
    connect(timer, &QTimer::destroyed, [clock] { delete clock; });
    connect(timer, &QTimer::timeout, socket, [connection, reply, timer, clock] {
        QTcpSocket* socket = connection->socket;
        if (socket->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        if (clock->elapsed() > CannedReply::kMaxStreamMs) {
            timer->stop();
            connection->closedByServer = true;
            socket->abort();
            return;
        }
        if (socket->bytesToWrite() < kStreamBacklog)
            socket->write(reply.stream);
    });
    timer->start(reply.streamEveryMs);
}

RawRequest RawRequest::parse(const QByteArray& raw)
{
    RawRequest request;
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    const QByteArray head = raw.left(headEnd);
    request.body = raw.mid(headEnd + 4);
    const QList<QByteArray> lines = head.split('\n');
    request.requestLine = lines.value(0).trimmed();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).chopped(lines.at(i).endsWith('\r') ? 1 : 0);
        const qsizetype colon = line.indexOf(':');
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return request;
}

QList<QByteArray> RawRequest::values(const QByteArray& name) const
{
    QList<QByteArray> found;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            found << value;
    return found;
}
