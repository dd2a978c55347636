#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The server's own reason in a refusal: the "msg" string of a reply that is one JSON object. Control characters turn
// into spaces and an overlong message is cut, so that it fits a tool tip. Nothing when the reply is not such an
// object, or its message is blank.
std::optional<QString> messageFromReply(const QByteArray& body);
