#pragma once

#include <QHash>
#include <QString>

#include <optional>

class QNetworkProxy;

// Proxy user names and passwords that the user gave in this session, by proxy. Kept in memory only: nothing here is
// ever written anywhere, and it is gone when the program ends.
class ProxyLogins {
public:
    struct Login {
        QString user;
        QString password;
    };

    std::optional<Login> find(const QNetworkProxy& proxy) const;
    void remember(const QNetworkProxy& proxy, Login login);

private:
    static QString keyOf(const QNetworkProxy& proxy);

    QHash<QString, Login> m_logins;
};
