#pragma once

#include "ProxyLogins.h"

#include <QHash>
#include <QString>

#include <optional>

class QAuthenticator;
class QUrl;

// Logins to the image API that the user gave in this session, by server (scheme, host and port). Kept in memory
// only: nothing here is ever written anywhere, and it is gone when the program ends.
class ServerLogins {
public:
    using Login = ProxyLogins::Login;

    std::optional<Login> find(const QUrl& server) const;
    void remember(const QUrl& server, Login login);
    // A login that the server refused: it is never sent again.
    void forget(const QUrl& server);

    // Hands a login to Qt for its Basic answer. Qt would encode it as Latin-1, turning every other character into
    // "?"; the server asks for UTF-8 (charset="UTF-8"), so Qt is given the UTF-8 bytes to pass through. Qt also sends
    // a login again only when it sees it change, and the same login may well be right a second time.
    static void fill(QAuthenticator& authenticator, const Login& login);
    // The Authorization header that carries a login from the start, in UTF-8 as fill() gives it to Qt: Qt itself sends
    // one only once the server has asked, so each upload's body would go twice.
    static QByteArray basicHeader(const Login& login);
    // The user name an authenticator holds, as fill() was given it.
    static QString userOf(const QAuthenticator& authenticator);

private:
    static QString keyOf(const QUrl& server);

    QHash<QString, Login> m_logins;
};
