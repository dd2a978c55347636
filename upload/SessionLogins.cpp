#include "SessionLogins.h"

#include "HttpCall.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>

namespace {
// What a run ends with when the user cancels the question.
QString proxyCancelled()
{
    return QStringLiteral("已取消");
}

QString serverCancelled()
{
    return QStringLiteral("需要登录");
}
} // namespace

SessionLogins::SessionLogins(QNetworkAccessManager& network, Prompts prompts, QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_prompts(std::move(prompts))
{
    connect(&m_network, &QNetworkAccessManager::proxyAuthenticationRequired, this, &SessionLogins::answerProxyLogin);
}

HttpResult SessionLogins::send(HttpRequest request, const Wait& wait)
{
    const QUrl server = request.url;
    // A login already given for this server goes with the request, so that the body is sent once, not once more
    // after a 401. Should the server refuse it now, it is not offered again before the user is asked.
    const auto known = request.asksLogin ? m_serverLogins.find(server) : std::nullopt;
    if (known)
        request.headers.append({"Authorization", ServerLogins::basicHeader(*known)});
    const auto call = HttpCall::start(m_network, std::move(request));
    connect(call.get(), &HttpCall::loginRequired, this,
            [this, server](QAuthenticator* authenticator) { answerServerLogin(server, authenticator); });
    m_running = call.get();
    m_storedProxyLoginTried = false;
    m_storedServerLoginTried = known.has_value();
    m_offeredServerLogin.reset();
    wait(*call);
    m_running = nullptr;
    HttpResult result = call->result();
    // Only a login that the server took is kept for the next upload. One it refused, or one left with an upload
    // that was cancelled, is dropped.
    const bool refused = result.status == 401 || (m_offeredServerLogin && !result.completed());
    if (m_offeredServerLogin && !refused)
        m_serverLogins.remember(server, *m_offeredServerLogin);
    if (known && result.status == 401)
        m_serverLogins.forget(server);
    // Qt keeps what the user typed as well, and would send it again on its own after a refusal, before anyone is
    // asked: each refusal counts towards the server's limit on failed logins. A kept login goes with the request from
    // here instead.
    if (m_offeredServerLogin)
        m_network.clearAccessCache();
    m_offeredServerLogin.reset();
    return result;
}

void SessionLogins::answerProxyLogin(const QNetworkProxy& proxy, QAuthenticator* authenticator)
{
    // What the user gave earlier in this session is tried once per request before asking again.
    if (const auto known = m_proxyLogins.find(proxy); known && !m_storedProxyLoginTried) {
        m_storedProxyLoginTried = true;
        authenticator->setUser(known->user);
        authenticator->setPassword(known->password);
        return;
    }
    const auto login = m_prompts.proxy(proxy);
    if (!login) {
        if (m_running)
            m_running->abort(proxyCancelled());
        return;
    }
    m_proxyLogins.remember(proxy, *login);
    m_storedProxyLoginTried = true;
    authenticator->setUser(login->user);
    authenticator->setPassword(login->password);
}

void SessionLogins::answerServerLogin(const QUrl& server, QAuthenticator* authenticator)
{
    // As with the proxy: what the user gave earlier in this session is tried once per request before asking again.
    const auto known = m_serverLogins.find(server);
    if (known && !m_storedServerLoginTried) {
        m_storedServerLoginTried = true;
        ServerLogins::fill(*authenticator, *known);
        return;
    }
    // Asked again after a login went with this request: the server turned it down, and it is never sent again.
    const bool refused = m_storedServerLoginTried;
    if (refused && known && !m_offeredServerLogin)
        m_serverLogins.forget(server);
    const QString user = m_offeredServerLogin ? m_offeredServerLogin->user
                         : known              ? known->user
                                              : ServerLogins::userOf(*authenticator);
    const auto login = m_prompts.server(server, user, refused);
    if (!login) {
        if (m_running)
            m_running->abort(serverCancelled());
        return;
    }
    m_offeredServerLogin = *login;
    m_storedServerLoginTried = true;
    ServerLogins::fill(*authenticator, *login);
}
