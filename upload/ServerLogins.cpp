#include "ServerLogins.h"

#include <QAuthenticator>
#include <QUrl>

namespace {
// Qt writes a Basic login's characters out as Latin-1 bytes: these characters are the UTF-8 bytes themselves.
QString asUtf8Bytes(const QString& text)
{
    return QString::fromLatin1(text.toUtf8());
}
} // namespace

std::optional<ServerLogins::Login> ServerLogins::find(const QUrl& server) const
{
    const auto found = m_logins.constFind(keyOf(server));
    if (found == m_logins.cend())
        return std::nullopt;
    return *found;
}

void ServerLogins::remember(const QUrl& server, Login login)
{
    m_logins.insert(keyOf(server), std::move(login));
}

void ServerLogins::forget(const QUrl& server)
{
    m_logins.remove(keyOf(server));
}

void ServerLogins::fill(QAuthenticator& authenticator, const Login& login)
{
    authenticator.setUser({});
    authenticator.setUser(asUtf8Bytes(login.user));
    authenticator.setPassword(asUtf8Bytes(login.password));
}

QByteArray ServerLogins::basicHeader(const Login& login)
{
    return "Basic " + (login.user.toUtf8() + ':' + login.password.toUtf8()).toBase64();
}

QString ServerLogins::userOf(const QAuthenticator& authenticator)
{
    return QString::fromUtf8(authenticator.user().toLatin1());
}

QString ServerLogins::keyOf(const QUrl& server)
{
    return QStringLiteral("%1://%2:%3")
        .arg(server.scheme().toLower(), server.host().toLower())
        .arg(server.port(server.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
}
