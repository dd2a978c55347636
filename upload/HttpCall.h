#pragma once

#include "HttpRequest.h"
#include "HttpResult.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

// One request on Qt's network stack, with the program's limits enforced on top of its signals: the stall time-out,
// the reply deadline and the reply cap. Destroying a running call aborts it. A call lives on the thread of the
// QNetworkAccessManager that sends it; isFinished(), result() and abort() may be used from any thread.
class HttpCall : public QObject {
    Q_OBJECT
public:
    // A server that refuses this many logins in a row for one request gets its 401 shown, not another question.
    static constexpr int kMaxLoginTries = 3;

    // A request that may not be made (not an http or https address with a host) fails at once, without a request:
    // isFinished() is then true.
    static std::unique_ptr<HttpCall> start(QNetworkAccessManager& network, HttpRequest request);
    // The same in two steps, so that another thread can connect to the call before it runs: the call is made here,
    // then moved to the network's thread and sent there.
    static std::unique_ptr<HttpCall> prepare(HttpRequest request);
    void send(QNetworkAccessManager& network);
    ~HttpCall() override;

    bool isFinished() const { return m_finished.load(std::memory_order_acquire); }
    // What came back, once finished; an empty result before.
    HttpResult result() const { return isFinished() ? m_result : HttpResult{}; }

    // Ends a running request with the given reason; finished() follows at once on the call's own thread, and soon
    // after from another one.
    void abort(const QString& reason);

Q_SIGNALS:
    void finished();
    void uploadProgress(qint64 sent, qint64 total);
    // A request that asks for logins met a 401 (again, when the last login was refused). Fill in the authenticator
    // to send the request again, leave it be to end with the 401, or abort().
    void loginRequired(QAuthenticator* authenticator);

private:
    explicit HttpCall(HttpRequest request);
    void sendNow(QNetworkAccessManager& network);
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
    // Set on the call's thread once m_result is final; other threads read the result only after seeing it.
    std::atomic<bool> m_finished = false;
};
