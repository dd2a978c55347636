#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class QNetworkReply;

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

// One HTTP request on a client of its own, with a stall guard: when no byte moves either way for the stall time-out,
// the request is aborted. Destroying a running transfer aborts it.
class Transfer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(30);

    enum class Proxy { System, None };

    static std::unique_ptr<Transfer> post(const QNetworkRequest& request, const QByteArray& body,
                                          std::chrono::milliseconds stallTimeout = kStallTimeout);
    static std::unique_ptr<Transfer> head(const QNetworkRequest& request, Proxy proxy,
                                          std::chrono::milliseconds stallTimeout = kStallTimeout);
    ~Transfer() override;

    bool isFinished() const { return m_finished; }
    const HttpResult& result() const { return m_result; }

    // Ends a running request; finished() follows at once.
    void abort(const QString& reason);

Q_SIGNALS:
    void finished();

private:
    Transfer(Proxy proxy, std::chrono::milliseconds stallTimeout);
    void watch(QNetworkReply* reply);
    void collect();

    QNetworkAccessManager m_manager;
    QPointer<QNetworkReply> m_reply;
    QTimer m_stallTimer;
    QString m_abortReason;
    HttpResult m_result;
    bool m_finished = false;
};
