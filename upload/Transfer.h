#pragma once

#include "HttpRequest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QTcpSocket;

// What one HTTP request came back with.
struct HttpResult {
    int status = 0; // 0 when no status line arrived
    QByteArray reason;
    QByteArray body;
    qint64 contentLength = -1; // the Content-Length header; -1 when it is missing or not a number
    QString error;             // why the exchange broke off (network, TLS, time-out, abort); empty when it completed

    bool completed() const { return error.isEmpty() && status != 0; }
    // For the user: the failure's own text, or the status line when the server said no.
    QString failureText() const;
};

// One HTTP/1.1 request on a connection of its own, run from the event loop of the thread that starts it.
//
// The body is fed to the socket a slice at a time straight from the caller's buffer, so an upload holds its body in
// memory once and moves at the speed of the connection. Destroying a running transfer aborts it.
class Transfer : public QObject {
    Q_OBJECT
public:
    static std::unique_ptr<Transfer> start(HttpRequest request);
    ~Transfer() override;

    bool isFinished() const { return m_finished; }
    const HttpResult& result() const { return m_result; }

    // Ends a running request with the given reason; finished() follows at once.
    void abort(const QString& reason);

Q_SIGNALS:
    void finished();

private:
    enum class Stage { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

    explicit Transfer(HttpRequest request);
    void connectSocket();
    void sendHead();
    void feedBody();
    void readReply();
    bool parse();
    bool parseStatusLine(const QByteArray& line);
    bool parseHeader(const QByteArray& line);
    bool headersDone();
    void onDisconnected();
    void fail(const QString& error);
    void finish();

    HttpRequest m_request;
    std::unique_ptr<QTcpSocket> m_socket;
    QTimer m_stallTimer;
    qint64 m_bodyWritten = 0;

    Stage m_stage = Stage::StatusLine;
    QByteArray m_input;
    qint64 m_bodyRemaining = -1; // -1: until the server closes
    bool m_chunked = false;
    bool m_interim = false; // reading a 1xx answer that the final one follows

    HttpResult m_result;
    bool m_finished = false;
};
