#pragma once

#include "HttpRequest.h"
#include "HttpResult.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

// One request on Qt's network stack, with the program's limits enforced on top of its signals: the stall time-out,
// the reply deadline and the reply cap. Destroying a running call aborts it.
class HttpCall : public QObject {
    Q_OBJECT
public:
    // A server that refuses this many logins in a row for one request gets its 401 shown, not another question.
    static constexpr int kMaxLoginTries = 3;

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
    // A request that asks for logins met a 401 (again, when the last login was refused). Fill in the authenticator
    // to send the request again, leave it be to end with the 401, or abort().
    void loginRequired(QAuthenticator* authenticator);

private:
    explicit HttpCall(HttpRequest request);
    void send(QNetworkAccessManager& network);
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void finish();

    HttpRequest m_request;
    QPointer<QNetworkReply> m_reply;
    QTimer m_stallTimer;
    QTimer m_deadlineTimer;
    HttpResult m_result;
    int m_loginsAsked = 0;
    bool m_finished = false;
};
