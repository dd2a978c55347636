/*
 * Words the login question for a proxy from its host and port, offering the user name it already
 * carries.
 */
#include "ProxyLoginDialog.h"

#include "LoginDialog.h"

#include <QNetworkProxy>

std::optional<ProxyLogins::Login> askProxyLogin(QWidget* parent, const QNetworkProxy& proxy)
{
    return askLogin(parent, QStringLiteral("proxy"),
                    QStringLiteral("代理服务器 %1:%2 需要登录").arg(proxy.hostName()).arg(proxy.port()), proxy.user());
}
