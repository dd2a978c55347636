#include "HttpCall.h"

#include "NetworkFailure.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
// Qt holds no more of a reply than this before we take it.
constexpr qint64 kReadBuffer = 16 * 1024;

QString tooLarge()
{
    return QStringLiteral("回复过大");
}

// The first status that counts as a refusal: what the server said stands even if the connection then broke.
constexpr int kFirstRefusal = 300;

// Codes that Qt gives a reply because of its HTTP status, not because the exchange broke.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError
           || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
           || error == QNetworkReply::ProtocolInvalidOperationError
           || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

QNetworkRequest networkRequest(const HttpRequest& request)
{
    QNetworkRequest out(request.url);
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1 only: one framing to reason about, and a declared Content-Length on the wire.
    out.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    out.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    out.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Nothing carries over from one upload to the next.
    out.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt's memory of logins is not offered to a server that is not ours.
    if (!request.asksLogin)
        out.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    for (const auto& [name, value] : request.headers)
        out.setRawHeader(name, value);
    if (request.tls)
        out.setSslConfiguration(*request.tls);
    return out;
}
} // namespace

std::unique_ptr<HttpCall> HttpCall::start(QNetworkAccessManager& network, HttpRequest request)
{
    std::unique_ptr<HttpCall> call(new HttpCall(std::move(request)));
    const QUrl& url = call->m_request.url;
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
        || url.host().isEmpty()) {
        call->m_result.error = QStringLiteral("不是 http 或 https 地址: %1").arg(url.toDisplayString());
        call->finish();
        return call;
    }
    call->send(network);
    return call;
}

HttpCall::HttpCall(HttpRequest request)
    : m_request(std::move(request))
{
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(m_request.stallTimeout);
    connect(&m_stallTimer, &QTimer::timeout, this,
            [this] { abort(QStringLiteral("长时间没有收发任何数据，请求已中止")); });
    m_deadlineTimer.setSingleShot(true);
    m_deadlineTimer.setInterval(m_request.replyDeadline);
    connect(&m_deadlineTimer, &QTimer::timeout, this, [this] { abort(QStringLiteral("回复超时")); });
}

HttpCall::~HttpCall()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void HttpCall::send(QNetworkAccessManager& network)
{
    const QNetworkRequest request = networkRequest(m_request);
    const QByteArray& method = m_request.method;
    if (method == "HEAD")
        m_reply = network.head(request);
    else if (method == "POST")
        m_reply = network.post(request, m_request.body);
    else
        m_reply = network.sendCustomRequest(request, method, m_request.body);
    m_reply->setReadBufferSize(kReadBuffer);

    connect(m_reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        m_stallTimer.start();
        if (sent == total && !m_deadlineTimer.isActive())
            m_deadlineTimer.start();
        Q_EMIT uploadProgress(sent, total);
    });
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this] { m_stallTimer.start(); });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &HttpCall::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &HttpCall::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &HttpCall::onFinished);
    if (m_request.asksLogin)
        connect(&network, &QNetworkAccessManager::authenticationRequired, this, &HttpCall::onAuthenticationRequired);

    m_stallTimer.start();
    if (m_request.body.isEmpty())
        m_deadlineTimer.start();
}

void HttpCall::abort(const QString& reason)
{
    if (m_finished)
        return;
    m_result.error = reason.isEmpty() ? QStringLiteral("请求失败") : reason;
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    finish();
}

void HttpCall::onMetaData()
{
    const QByteArray encoding = m_reply->rawHeader("Transfer-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "chunked") {
        // Qt undoes only the chunking; anything else would reach the user as the reply.
        abort(QStringLiteral("回复使用了不支持的传输编码: %1").arg(QString::fromLatin1(encoding)));
        return;
    }
    const QByteArray lengths = m_reply->rawHeader("Content-Length");
    const QList<QByteArray> announcedLengths = lengths.split(',');
    const bool conflicting =
        std::any_of(announcedLengths.cbegin(), announcedLengths.cend(),
                    [&](const QByteArray& one) { return one.trimmed() != announcedLengths.constFirst().trimmed(); });
    if (conflicting) {
        // Which body is the real one is anybody's guess; the reply may have been tampered with on the way.
        abort(QStringLiteral("回复的长度自相矛盾"));
        return;
    }
    bool numeric = false;
    const qint64 announced = lengths.trimmed().toLongLong(&numeric);
    if (numeric && announced > m_request.replyCap && m_request.method != "HEAD")
        abort(tooLarge());
}

void HttpCall::onReadyRead()
{
    m_stallTimer.start();
    m_result.body += m_reply->read(m_request.replyCap + 1 - m_result.body.size());
    if (m_result.body.size() > m_request.replyCap)
        abort(tooLarge());
}

void HttpCall::onFinished()
{
    if (m_finished)
        return;
    onReadyRead();
    if (m_finished)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    m_result.status = status.isValid() ? status.toInt() : 0;
    m_result.reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    bool numeric = false;
    const qint64 length = m_reply->rawHeader("Content-Length").trimmed().toLongLong(&numeric);
    m_result.contentLength = numeric && length >= 0 ? length : -1;
    m_result.retryAfter = m_reply->rawHeader("Retry-After");
    // A refusal that came in before the connection broke (a server that answers 413 and hangs up) is the answer.
    const bool refused = m_result.status >= kFirstRefusal;
    if (m_result.status == 0 || (!isStatusError(m_reply->error()) && !refused)) {
        // A body went out and no answer came: from where the user sits, the upload broke off.
        const bool uploading = !m_request.body.isEmpty() && m_result.status == 0;
        m_result.status = 0;
        m_result.error = networkFailureText(m_reply->error(), m_reply->errorString(), uploading);
    }
    finish();
}

void HttpCall::onAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator)
{
    if (reply != m_reply || m_finished)
        return;
    if (++m_loginsAsked > kMaxLoginTries)
        return;
    // The time the user takes to answer is not the server's silence.
    m_stallTimer.stop();
    m_deadlineTimer.stop();
    Q_EMIT loginRequired(authenticator);
    if (m_finished)
        return;
    m_stallTimer.start();
    // A body goes out again, and its end starts the deadline anew.
    if (m_request.body.isEmpty())
        m_deadlineTimer.start();
}

void HttpCall::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_stallTimer.stop();
    m_deadlineTimer.stop();
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    Q_EMIT finished();
}
