#include "HttpResult.h"

#include "ReplyMessage.h"
#include "StatusReason.h"

QString HttpResult::failureText() const
{
    if (!error.isEmpty())
        return error;
    // The server's own reason says more than the status line's fixed words.
    if (const auto message = messageFromReply(body))
        return QStringLiteral("HTTP %1: %2").arg(status).arg(*message);
    // A proxy's own error page gives English words at best.
    if (const auto reason = statusReason(status, retryAfter))
        return QStringLiteral("%1（HTTP %2）").arg(*reason).arg(status);
    return QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reason)).trimmed();
}
