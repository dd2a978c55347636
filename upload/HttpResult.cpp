#include "HttpResult.h"

#include "ReplyMessage.h"

QString HttpResult::failureText() const
{
    if (!error.isEmpty())
        return error;
    // The server's own reason says more than the status line's fixed words.
    if (const auto message = messageFromReply(body))
        return QStringLiteral("HTTP %1: %2").arg(status).arg(*message);
    return QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reason)).trimmed();
}
