#pragma once

#include "LoopbackServer.h"

#include <QByteArray>
#include <QString>

// What an image API that wants a login answers, and what a client sends it, for the window's login suites.
inline const QByteArray kChallenge = R"(WWW-Authenticate: Basic realm="brenvast-host", charset="UTF-8")"
                                     "\r\n";

inline CannedReply unauthorized()
{
    return CannedReply::http(401, R"({"msg":"用户名或密码不对"})", kChallenge);
}

inline QByteArray basic(const QString& user, const QString& password)
{
    return "Basic " + (user + u':' + password).toUtf8().toBase64();
}
