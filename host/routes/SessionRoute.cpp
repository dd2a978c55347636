/*
 * Trades a user's password for a session token in a cookie, ends such a session, and reports who
 * is logged in. finish sorts the requests: after the checks on the peer and on whether logins are
 * in use, GET goes to account, while a POST must also pass the origin check before it reaches
 * logout or login. login and account can run again for the same request, because admitLogin is
 * given a callback to the same method. The token records are read and changed in startSession and
 * logout, which run through StoreCalls. started has to run before requests come, as the origin
 * check and the cookie's Secure attribute depend on it.
 */
#include "routes/SessionRoute.h"

#include "access/Access.h"
#include "access/Tokens.h"
#include "http/Request.h"
#include "http/StoreCalls.h"

#include <microhttpd.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>

namespace {
// Held in request.context, so that a second run of login or account finds the same LoginCheck and
// goes on from it.
struct SessionAsk : RouteContext {
    LoginCheck login;
};

// These answers name a user, set a session cookie or depend on who asks, so neither the browser
// nor a shared cache may keep them.
Answer private_(Answer answer)
{
    answer.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store, private");
    return answer;
}

Answer failedWith(const HostError& error)
{
    return private_(error.status == 503 ? Answer::unavailable(error) : Answer::error(error));
}

// {"code": 200, "user": user}
Answer userAnswer(const std::string& user)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("code");
    json.Int(200);
    json.Key("user");
    // The length is passed along, so a name is written whole even with a NUL inside; the writer
    // escapes quotes and control characters.
    json.String(user.c_str(), static_cast<rapidjson::SizeType>(user.size()));
    json.EndObject();
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body.assign(buffer.GetString(), buffer.GetSize());
    return private_(std::move(answer));
}

bool sendsBasic(const Request& request)
{
    const char* value = request.header(MHD_HTTP_HEADER_AUTHORIZATION);
    if (!value)
        return false;
    std::string_view text(value);
    // For a value of blanks alone the search gives npos; min turns that into the full length, and
    // the text becomes empty.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    constexpr std::string_view kScheme = "basic ";
    // At least one character must follow the scheme: "Basic " has 6 characters and fails, "BASIC
    // x" has 7 and passes. Whether the rest decodes is not looked at here.
    if (text.size() <= kScheme.size())
        return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i])
            return false;
    return true;
}

// No challenge: the page asks for the password in its own form, not in the browser's.
Answer withoutChallenge(Answer answer)
{
    std::erase_if(answer.headers, [](const auto& header) { return header.first == MHD_HTTP_HEADER_WWW_AUTHENTICATE; });
    return answer;
}

// The pointer belongs to libmicrohttpd's connection, so a caller that needs the value later has to
// copy it. Null means no such cookie, or a request without a connection.
const char* sessionOf(const Request& request)
{
    return request.connection ? MHD_lookup_connection_value(request.connection, MHD_COOKIE_KIND, Access::kSessionCookie)
                              : nullptr;
}
} // namespace

SessionRoute::SessionRoute(Records& records, StoreCalls& calls, Access& access)
    : Route("session")
    , m_records(records)
    , m_calls(calls)
    , m_access(access)
{}

bool SessionRoute::matches(const Request& request) const
{
    // The path decides first: a POST to the account path is not taken, nor is a GET of the login
    // or logout path, so those fall to later routes.
    if (request.path == kAccountPath)
        return request.method == "GET";
    return request.method == "POST" && (request.path == kLoginPath || request.path == kLogoutPath);
}

std::string SessionRoute::started(const std::string& publicUrl)
{
    const std::size_t scheme = publicUrl.find("://");
    const std::size_t path = scheme == std::string::npos ? std::string::npos : publicUrl.find('/', scheme + 3);
    m_origin = publicUrl.substr(0, path);
    m_secure = publicUrl.starts_with("https://");
    return {};
}

// A maxAge of 0 makes the browser drop the cookie. That works because name and Path are the same
// as when it was set, so both forms should keep coming from here.
std::string SessionRoute::cookie(const std::string& value, long long maxAge) const
{
    return std::string(Access::kSessionCookie) + "=" + value + "; Max-Age=" + std::to_string(maxAge)
           + "; Path=/; HttpOnly; SameSite=Strict" + (m_secure ? "; Secure" : "");
}

std::optional<Answer> SessionRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    if (!m_access.needsLogins())
        return private_(Answer::error({404, kNoAccounts}));
    if (request.method == "GET")
        return account(request);
    // Checked for logout as well as login, so a page of another site can neither end a session nor
    // start one under another user.
    if (!request.client.fromOwnPageOrProgram(m_origin))
        return private_(Answer::error({403, kForeignPage}));
    if (request.path == kLogoutPath) {
        const char* session = sessionOf(request);
        // The token is copied into the lambda, since the connection's own string must not be
        // relied on when the call runs. A missing cookie becomes an empty token.
        return m_calls.run(request, [this, token = std::string(session ? session : "")] { return logout(token); });
    }
    // A session cookie alone is not enough here, so a session cannot be used to start the next one
    // without the password.
    if (!sendsBasic(request))
        return private_(Answer::error({400, kNeedsPassword}));
    return login(request);
}

std::optional<Answer> SessionRoute::login(Request& request)
{
    // Created on the first run only; replacing it on the second would lose the state of the check.
    // The cast below relies on no other type being put into this request's context.
    if (!request.context)
        request.context = std::make_unique<SessionAsk>();
    LoginCheck& check = static_cast<SessionAsk&>(*request.context).login;
    // The password is checked as an upload's is, and counts against the same limits when wrong.
    if (auto refused = m_access.admitLogin(request, check, [this](Request& again) { return login(again); }))
        return private_(withoutChallenge(std::move(*refused)));
    // The check is still under way: the answer comes from the run that the callback starts.
    if (request.waiting)
        return std::nullopt;
    const std::optional<std::string> user = m_access.userOf(request);
    if (!user)
        return private_(Answer::error({401, "需要登录"}));
    return m_calls.run(request, [this, user = *user] { return startSession(user); });
}

Answer SessionRoute::startSession(const std::string& user) const
{
    Tokens tokens(m_records);
    // The user's sessions that ran out go as a new one starts, so that they do not pile up.
    auto mine = tokens.list(user, false);
    if (const auto* failed = std::get_if<HostError>(&mine))
        return failedWith(*failed);
    // The name is compared too, so a user's expired program tokens stay in the list. If an old
    // session cannot be revoked, the login fails before a new token is issued.
    for (const Tokens::Token& old : std::get<std::vector<Tokens::Token>>(mine))
        if (old.name == Access::kSessionTokenName && old.expiredAt(Tokens::now()))
            if (const auto failed = tokens.revoke(old))
                return failedWith(*failed);
    auto issued = tokens.add(user, Access::kSessionTokenName, Access::kSessionDays);
    if (const auto* failed = std::get_if<HostError>(&issued))
        return failedWith(*failed);
    Answer answer = userAnswer(user);
    // The cookie lasts as long as the token: 30 days, for example, would give 2592000 seconds.
    answer.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE,
                                cookie(std::get<Tokens::Issued>(issued).token, Access::kSessionDays * 86400LL));
    return answer;
}

Answer SessionRoute::logout(const std::string& token) const
{
    // The success answer is built first, so logging out with a malformed, unknown or already ended
    // token still gives 200 and clears the cookie. A store failure returns an answer without
    // Set-Cookie instead: the browser keeps its cookie and can try again.
    Answer answer = private_(Answer::error({200, "已退出登录"}));
    answer.headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookie("", 0));
    if (!Tokens::wellFormed(token))
        return answer;
    Tokens tokens(m_records);
    auto found = tokens.find(token);
    if (const auto* failed = std::get_if<HostError>(&found))
        return failedWith(*failed);
    const auto& session = std::get<std::optional<Tokens::Token>>(found);
    // Only a session ends here: a token of a program's is revoked by its user, by name.
    if (session && session->name == Access::kSessionTokenName)
        if (const auto failed = tokens.revoke(*session))
            return failedWith(*failed);
    return answer;
}

std::optional<Answer> SessionRoute::account(Request& request)
{
    if (!request.context)
        request.context = std::make_unique<SessionAsk>();
    LoginCheck& check = static_cast<SessionAsk&>(*request.context).login;
    if (auto refused = m_access.admitLogin(request, check, [this](Request& again) { return account(again); })) {
        // A session that ended is dropped from the browser, so that it is not sent again.
        if (refused->status == 401 && sessionOf(request))
            refused->headers.emplace_back(MHD_HTTP_HEADER_SET_COOKIE, cookie("", 0));
        return private_(withoutChallenge(std::move(*refused)));
    }
    if (request.waiting)
        return std::nullopt;
    const std::optional<std::string> user = m_access.userOf(request);
    if (!user)
        return private_(Answer::error({401, "需要登录"}));
    return userAnswer(*user);
}
