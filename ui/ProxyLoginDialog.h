#pragma once

#include "ProxyLogins.h"

#include <optional>

class QNetworkProxy;
class QWidget;

// Asks the user for the user name and password that a proxy wants; nothing when the user cancels.
std::optional<ProxyLogins::Login> askProxyLogin(QWidget* parent, const QNetworkProxy& proxy);
