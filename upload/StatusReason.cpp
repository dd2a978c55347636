#include "StatusReason.h"

namespace {
struct Reason {
    int status;
    const char16_t* text;
};

constexpr int kTooManyRequests = 429;

constexpr Reason kReasons[] = {
    {400, u"服务器无法处理这个请求"},
    {401, u"需要登录"},
    {403, u"服务器拒绝了这个请求"},
    {404, u"服务器上没有这个地址"},
    {408, u"服务器等待请求超时"},
    {413, u"文件太大，服务器不接受"},
    {kTooManyRequests, u"请求太频繁，请稍后再试"},
    {500, u"服务器内部错误"},
    {502, u"网关没有收到图床的有效回复"},
    {503, u"服务暂时不可用，请稍后再试"},
    {504, u"网关等待图床回复超时"},
};

// Retry-After as a number of seconds; nothing for a date or anything else.
std::optional<qint64> secondsToWait(const QByteArray& retryAfter)
{
    bool numeric = false;
    const qint64 seconds = retryAfter.trimmed().toLongLong(&numeric);
    return numeric && seconds >= 0 ? std::optional(seconds) : std::nullopt;
}
} // namespace

std::optional<QString> statusReason(int status, const QByteArray& retryAfter)
{
    if (status == kTooManyRequests)
        if (const auto wait = secondsToWait(retryAfter); wait && *wait > 0)
            return QStringLiteral("请求太频繁，请 %1 秒后再试").arg(*wait);
    for (const Reason& reason : kReasons)
        if (reason.status == status)
            return QString::fromUtf16(reason.text);
    return std::nullopt;
}
