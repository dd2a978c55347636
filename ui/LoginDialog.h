#pragma once

#include "ProxyLogins.h"

#include <optional>

class QString;
class QUrl;
class QWidget;

// A small dialog captioned with the application title that asks for a user name and password, the name filled in
// with `user`; nothing when the user cancels. `kind` names the dialog and its fields ("proxy": ProxyLoginDialog,
// proxyUser, proxyPassword). A `refusal`, when given, says why it asks again (its label: <kind>Refusal).
std::optional<ProxyLogins::Login> askLogin(QWidget* parent, const QString& kind, const QString& prompt,
                                           const QString& user, const QString& refusal = {});

// The login that the image API at `server` wants; `refused` when it has just turned one down.
std::optional<ProxyLogins::Login> askServerLogin(QWidget* parent, const QUrl& server, const QString& user,
                                                 bool refused = false);
