#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Our own words for the HTTP statuses that a server or a proxy in front of it commonly refuses with, for replies that
// carry no reason of the server's own (a proxy's HTML error page, say). A 429 says how long to wait when its
// Retry-After gives seconds. Nothing for other statuses.
std::optional<QString> statusReason(int status, const QByteArray& retryAfter = {});
