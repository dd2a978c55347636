#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>

// One HTTP/1.1 request as the program sends it: never redirected, never compressed, one connection each.
struct HttpRequest {
    static constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(30);

    QByteArray method;
    QUrl url; // http or https, with a host
    // Sent as given, after Host; Content-Length and Connection are added by the client.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool useSystemProxy = true;
    // TLS settings for https; unset means the system's trust store with full verification.
    std::optional<QSslConfiguration> tls;
    // Given up when no byte moves either way for this long.
    std::chrono::milliseconds stallTimeout = kStallTimeout;
};
