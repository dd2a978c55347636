#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>

// One request as the program sends it: HTTP/1.1, never redirected, through the system's proxy settings, with every
// reply bounded in size and time.
struct HttpRequest {
    // Given up when no byte moves either way for this long.
    static constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(30);
    // Once the request is sent, its whole reply (interim answers and headers included) must be in within this time.
    static constexpr std::chrono::milliseconds kReplyDeadline = std::chrono::seconds(60);
    // A real reply is a few hundred bytes of JSON; this leaves ample room and keeps showing it quick.
    static constexpr qint64 kReplyCap = 64 * 1024;

    QByteArray method;
    QUrl url; // http or https, with a host; anything else fails before a request is made
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // TLS settings for https; unset means the system's trust store with full verification.
    std::optional<QSslConfiguration> tls;
    std::chrono::milliseconds stallTimeout = kStallTimeout;
    std::chrono::milliseconds replyDeadline = kReplyDeadline;
    qint64 replyCap = kReplyCap;
    // The server is ours: a 401 may be answered with a login the user gives. Any other server never gets one.
    bool asksLogin = false;
};
