#include "NetworkFailure.h"

namespace {
struct Reason {
    QNetworkReply::NetworkError error;
    const char16_t* text;
};

constexpr Reason kReasons[] = {
    {QNetworkReply::ConnectionRefusedError, u"连接被拒绝"},
    {QNetworkReply::RemoteHostClosedError, u"连接被服务器中途关闭"},
    {QNetworkReply::HostNotFoundError, u"找不到服务器"},
    {QNetworkReply::TimeoutError, u"连接超时"},
    {QNetworkReply::SslHandshakeFailedError, u"安全连接 (TLS) 失败"},
    {QNetworkReply::TemporaryNetworkFailureError, u"网络暂时不可用"},
    {QNetworkReply::NetworkSessionFailedError, u"网络不可用"},
    {QNetworkReply::ProxyConnectionRefusedError, u"代理服务器拒绝连接"},
    {QNetworkReply::ProxyConnectionClosedError, u"代理服务器中途关闭了连接"},
    {QNetworkReply::ProxyNotFoundError, u"找不到代理服务器"},
    {QNetworkReply::ProxyTimeoutError, u"代理服务器超时"},
    {QNetworkReply::ProxyAuthenticationRequiredError, u"代理服务器需要登录"},
    {QNetworkReply::ProtocolFailure, u"服务器的回复无法解读"},
};
} // namespace

QString networkFailureText(QNetworkReply::NetworkError error, const QString& details, bool uploading)
{
    QString text = QStringLiteral("网络错误");
    for (const Reason& reason : kReasons)
        if (reason.error == error)
            text = QString::fromUtf16(reason.text);
    // A server that hangs up while the body goes out reaches Qt as a closed connection or as a write that failed for no
    // stated reason, depending on which side of Qt's buffers the body was.
    if (uploading && (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::UnknownNetworkError))
        text = QStringLiteral("上传途中连接被断开");
    const QString trimmed = details.trimmed();
    return trimmed.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, trimmed);
}
