#pragma once

#include "HttpRequest.h"
#include "HttpResult.h"
#include "ProxyLogins.h"
#include "ServerLogins.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class HttpCall;
class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;

// The logins of one session, for the proxy and for the image API, and the rules for each request: what the user gave
// is tried once per request before asking again, a login goes with the first request to a server that has taken it,
// and one that was refused is never sent again. The user is asked through the prompts; nothing here shows a window.
class SessionLogins : public QObject {
public:
    using Login = ProxyLogins::Login;

    // Each gives the user's answer, or nothing when the user cancels.
    struct Prompts {
        std::function<std::optional<Login>(const QNetworkProxy& proxy)> proxy;
        // `user` fills the name field; `refused` when the server has just turned a login down.
        std::function<std::optional<Login>(const QUrl& server, const QString& user, bool refused)> server;
    };
    // Waits until a call has finished, in whatever way the caller waits.
    using Wait = std::function<void(HttpCall& call)>;

    // Answers the proxy logins that the network asks for while this lives.
    SessionLogins(QNetworkAccessManager& network, Prompts prompts, QObject* parent = nullptr);

    // Runs one request to its end with the session's logins, and learns from how it went.
    HttpResult send(HttpRequest request, const Wait& wait);

private:
    void answerProxyLogin(const QNetworkProxy& proxy, QAuthenticator* authenticator);
    void answerServerLogin(const QUrl& server, QAuthenticator* authenticator);

    QNetworkAccessManager& m_network;
    Prompts m_prompts;
    ProxyLogins m_proxyLogins;
    ServerLogins m_serverLogins;
    QPointer<HttpCall> m_running;
    bool m_storedProxyLoginTried = false;
    bool m_storedServerLoginTried = false;
    // The login the user gave during the running request: remembered once the server has taken it, not before.
    std::optional<Login> m_offeredServerLogin;
};
