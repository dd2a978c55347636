#pragma once

#include <QByteArray>
#include <QString>

// What one HTTP request came back with.
struct HttpResult {
    int status = 0; // 0 when no final answer arrived
    QByteArray reason;
    QByteArray body;
    qint64 contentLength = -1; // the Content-Length header; -1 when it is missing or not a number
    QByteArray retryAfter;     // the Retry-After header, as sent
    QString error;             // why the exchange broke off (network, TLS, limits, cancel); empty when it completed

    bool completed() const { return error.isEmpty() && status != 0; }
    // For the user: the failure's own text, or, when the server said no, its status with the reply's JSON "msg"
    // ("HTTP 415: 不是支持的图片"), else our own reason for a common status ("文件太大，服务器不接受（HTTP 413）"),
    // else the status line's reason phrase.
    QString failureText() const;
};
