#pragma once

#include "http/Answer.h"
#include "http/Route.h"

#include <optional>
#include <string>
#include <string_view>

class Access;
class Records;
class StoreCalls;
struct Request;

// Logging in from the page, with logins: POST /login with the user's password in Authorization (Basic), checked as
// an upload's is, with the same failure limits, starts a session: a token of its own kept in the store as every
// token is (only its hash, with an expiry, seen by every host), handed to the browser in an HttpOnly, SameSite=Strict
// cookie that the page's script cannot read. POST /logout ends it; GET /api/account says who is logged in (401: no
// one). Changes come only from this site's pages or from programs, never by a GET.
class SessionRoute : public Route {
public:
    static constexpr std::string_view kLoginPath = "/login";
    static constexpr std::string_view kLogoutPath = "/logout";
    static constexpr std::string_view kAccountPath = "/api/account";
    static constexpr const char* kNoAccounts = "本站未启用登录，没有账户";
    static constexpr const char* kForeignPage = "只接受本站页面或程序发出的请求";
    static constexpr const char* kNeedsPassword = "登录需要用户名和密码（Authorization: Basic）";

    SessionRoute(Records& records, StoreCalls& calls, Access& access);

    bool matches(const Request& request) const override;
    std::string started(const std::string& publicUrl) override;
    // Nothing while the request's login is checked, its connection suspended.
    std::optional<Answer> finish(Request& request) override;

private:
    std::optional<Answer> login(Request& request);
    std::optional<Answer> account(Request& request);
    Answer logout(const std::string& token) const;
    Answer startSession(const std::string& user) const;
    // The cookie's attributes; Secure when the site is https.
    std::string cookie(const std::string& value, long long maxAge) const;

    Records& m_records;
    StoreCalls& m_calls;
    Access& m_access;
    std::string m_origin; // scheme://authority of the public URL
    bool m_secure = false;
};
