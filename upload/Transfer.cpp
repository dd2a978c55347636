#include "Transfer.h"

#include <QNetworkProxy>
#include <QNetworkReply>

QString HttpResult::failureText() const
{
    if (!error.isEmpty())
        return error;
    return QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reason)).trimmed();
}

Transfer::Transfer(Proxy proxy, std::chrono::milliseconds stallTimeout)
{
    if (proxy == Proxy::None)
        m_manager.setProxy(QNetworkProxy::NoProxy);
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(stallTimeout);
    connect(&m_stallTimer, &QTimer::timeout, this,
            [this] { abort(QStringLiteral("长时间没有收发任何数据, 请求已中止")); });
}

std::unique_ptr<Transfer> Transfer::post(const QNetworkRequest& request, const QByteArray& body,
                                         std::chrono::milliseconds stallTimeout)
{
    std::unique_ptr<Transfer> transfer(new Transfer(Proxy::System, stallTimeout));
    transfer->watch(transfer->m_manager.post(request, body));
    return transfer;
}

std::unique_ptr<Transfer> Transfer::head(const QNetworkRequest& request, Proxy proxy,
                                         std::chrono::milliseconds stallTimeout)
{
    std::unique_ptr<Transfer> transfer(new Transfer(proxy, stallTimeout));
    transfer->watch(transfer->m_manager.head(request));
    return transfer;
}

Transfer::~Transfer()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void Transfer::watch(QNetworkReply* reply)
{
    m_reply = reply;
    const auto progressed = [this] {
        if (!m_finished)
            m_stallTimer.start();
    };
    connect(reply, &QNetworkReply::uploadProgress, this, progressed);
    connect(reply, &QNetworkReply::downloadProgress, this, progressed);
    connect(reply, &QNetworkReply::metaDataChanged, this, progressed);
    connect(reply, &QNetworkReply::finished, this, &Transfer::collect);
    m_stallTimer.start();
}

void Transfer::abort(const QString& reason)
{
    if (m_finished || !m_reply)
        return;
    m_abortReason = reason;
    m_reply->abort();
}

void Transfer::collect()
{
    m_stallTimer.stop();
    QNetworkReply* reply = m_reply;
    m_result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_result.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    bool numeric = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&numeric);
    m_result.contentLength = numeric ? length : -1;
    if (reply->isOpen())
        m_result.body = reply->readAll();

    // Qt also reports 4xx and 5xx statuses as errors; those are answers, carried by the status, not breakdowns.
    const QNetworkReply::NetworkError error = reply->error();
    const bool statusAnswer =
        m_result.status != 0
        && ((error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
            || error == QNetworkReply::ProtocolInvalidOperationError
            || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError));
    if (error != QNetworkReply::NoError && !statusAnswer)
        m_result.error = !m_abortReason.isEmpty() ? m_abortReason : reply->errorString();

    reply->deleteLater();
    m_reply = nullptr;
    m_finished = true;
    Q_EMIT finished();
}
