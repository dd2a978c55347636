#pragma once

#include "ProxyLogins.h"

#include <optional>

class QString;
class QUrl;
class QWidget;

// A small dialog captioned with the application title that asks for a user name and password, the name filled in
// with `user`; nothing when the user cancels. `kind` names the dialog and its fields ("proxy": ProxyLoginDialog,
// proxyUser, proxyPassword).
std::optional<ProxyLogins::Login> askLogin(QWidget* parent, const QString& kind, const QString& prompt,
                                           const QString& user);

// The login that the image API at `server` wants.
std::optional<ProxyLogins::Login> askServerLogin(QWidget* parent, const QUrl& server, const QString& user);
