#pragma once

#include "HttpRequest.h"
#include "HttpResult.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// One request on Qt's network stack, with the program's limits enforced on top of its signals: the stall time-out,
// the reply deadline and the reply cap. Destroying a running call aborts it.
class HttpCall : public QObject {
    Q_OBJECT
public:
    // A request that may not be made (not an http or https address with a host) fails at once, without a request:
    // isFinished() is then true.
    static std::unique_ptr<HttpCall> start(QNetworkAccessManager& network, HttpRequest request);
    ~HttpCall() override;

    bool isFinished() const { return m_finished; }
    const HttpResult& result() const { return m_result; }

    // Ends a running request with the given reason; finished() follows at once.
    void abort(const QString& reason);

Q_SIGNALS:
    void finished();
    void uploadProgress(qint64 sent, qint64 total);

private:
    explicit HttpCall(HttpRequest request);
    void send(QNetworkAccessManager& network);
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void finish();

    HttpRequest m_request;
    QPointer<QNetworkReply> m_reply;
    QTimer m_stallTimer;
    QTimer m_deadlineTimer;
    HttpResult m_result;
    bool m_finished = false;
};
