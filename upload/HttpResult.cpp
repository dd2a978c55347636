#include "HttpResult.h"

QString HttpResult::failureText() const
{
    if (!error.isEmpty())
        return error;
    return QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reason)).trimmed();
}
