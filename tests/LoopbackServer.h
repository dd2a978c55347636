#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

#include <memory>

class QTcpSocket;

// One answer the server gives to one complete request.
struct CannedReply {
    enum class Kind {
        Respond, // send raw, then close
        Reset,   // send raw, then reset the connection
        Hang,    // send raw, then keep the connection open and say nothing more
    };
    CannedReply() = default;
    CannedReply(QByteArray raw, Kind kind = Kind::Respond, int delayMs = 0)
        : raw(std::move(raw))
        , kind(kind)
        , delayMs(delayMs)
    {}

    QByteArray raw;
    Kind kind = Kind::Respond;
    int delayMs = 0;
    // After raw: this, again and again, every streamEveryMs (0: as fast as the client takes it), until the client
    // goes or kMaxStreamMs pass. The connection stays open meanwhile, whatever the kind.
    QByteArray stream;
    int streamEveryMs = 0;
    // Answer as soon as the request's head is in, without waiting for its body.
    bool beforeBody = false;

    static constexpr int kMaxStreamMs = 30'000;

    static CannedReply http(int status, const QByteArray& body = {}, const QByteArray& extraHeaders = {});
    static CannedReply hang() { return {{}, Kind::Hang, 0}; }
    static CannedReply streaming(const QByteArray& raw, const QByteArray& stream, int everyMs)
    {
        CannedReply reply{raw, Kind::Hang, 0};
        reply.stream = stream;
        reply.streamEveryMs = everyMs;
        return reply;
    }
    // The answer to a HEAD request: a status line and headers, no body.
    static CannedReply head(const QByteArray& statusAndHeaders)
    {
        return {"HTTP/1.1 " + statusAndHeaders + "\r\n\r\n", Kind::Respond, 0};
    }
};

// An HTTP server on 127.0.0.1 that records every raw request (head and body) and answers from a queue of canned
// replies. A request that finds the queue empty gets the sentinel reply and is counted as unexpected.
class LoopbackServer : public QObject {
    Q_OBJECT
public:
    // Takes a QTcpServer or a QSslServer already set up for TLS.
    explicit LoopbackServer(std::unique_ptr<QTcpServer> server = std::make_unique<QTcpServer>(),
                            const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    bool isListening() const;
    ~LoopbackServer() override;

    QUrl url(const QString& path) const;
    void enqueue(const CannedReply& reply) { m_replies.enqueue(reply); }
    // Acts as a proxy that wants these Basic credentials: a request without them gets 407 and leaves the queue be.
    void requireProxyLogin(const QByteArray& user, const QByteArray& password);
    int proxyChallenges() const { return m_challenges; }

    const QList<QByteArray>& requests() const { return m_requests; }
    int unexpectedRequests() const { return m_unexpected; }
    // Connections accepted, answered or not.
    int connections() const { return m_connections; }
    // Connections the client closed before the server closed them.
    int droppedConnections() const { return m_dropped; }

    // A port on which nothing listens.
    static quint16 closedPort();

    // A TLS server with the test certificate for 127.0.0.1, speaking HTTP/1.1 only.
    static std::unique_ptr<QTcpServer> tlsServer();
    // Whether this Windows build runs under Wine, whose Schannel cannot serve TLS and whose sockets miss a reset
    // that arrives while a send waits.
    static bool underWine();
    // TLS settings that trust the test certificate's CA, and nothing else.
    static QSslConfiguration trustingTestCa();

Q_SIGNALS:
    void requestReceived();

private:
    struct Connection;
    void accept();
    void onReadable(Connection* connection);
    void answer(Connection* connection, const CannedReply& reply);
    void stream(Connection* connection, const CannedReply& reply);

    std::unique_ptr<QTcpServer> m_server;
    QQueue<CannedReply> m_replies;
    QList<QByteArray> m_requests;
    int m_unexpected = 0;
    int m_dropped = 0;
    int m_connections = 0;
    QByteArray m_proxyAuthorization;
    int m_challenges = 0;
};

// The head and body of a raw request.
struct RawRequest {
    QByteArray requestLine;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static RawRequest parse(const QByteArray& raw);
    // Every value of the header, matched without regard to case.
    QList<QByteArray> values(const QByteArray& name) const;
};

// The first value of a header in each of these raw requests, empty where one has none.
inline QList<QByteArray> firstValues(const QList<QByteArray>& requests, const QByteArray& name)
{
    QList<QByteArray> values;
    for (const QByteArray& request : requests)
        values << RawRequest::parse(request).values(name).value(0);
    return values;
}
