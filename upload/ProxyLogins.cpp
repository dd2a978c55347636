#include "ProxyLogins.h"

#include <QNetworkProxy>

std::optional<ProxyLogins::Login> ProxyLogins::find(const QNetworkProxy& proxy) const
{
    const auto found = m_logins.constFind(keyOf(proxy));
    if (found == m_logins.cend())
        return std::nullopt;
    return *found;
}

void ProxyLogins::remember(const QNetworkProxy& proxy, Login login)
{
    m_logins.insert(keyOf(proxy), std::move(login));
}

QString ProxyLogins::keyOf(const QNetworkProxy& proxy)
{
    return QStringLiteral("%1:%2").arg(proxy.hostName().toLower()).arg(proxy.port());
}
