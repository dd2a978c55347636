#pragma once

#include "http/Answer.h"
#include "http/Route.h"

#include <optional>
#include <string>
#include <string_view>

class Access;
class Claims;
class Records;
class StoreCalls;
struct Request;

// What a user sees of their account, for a login (Basic, a token, or the page's session):
//   GET  /api/account/uploads?page=N        their uploads newest first, a page at a time (from 0), each with its link
//   POST /api/account/uploads/<claim>/delete   one of them deleted, without its secret; another user's is refused
//   GET  /api/account/tokens                their tokens (never the tokens themselves)
//   POST /api/account/tokens?name=NAME      a new token, shown once
//   POST /api/account/tokens/<id>/revoke    one of theirs ended
//   POST /api/account/picgo                 PicGo's web-uploader settings with a new token, replacing the last one's
// Only with logins; changes only by POST, and never from another site's page.
class AccountRoute : public Route {
public:
    static constexpr std::string_view kUploadsPath = "/api/account/uploads";
    static constexpr std::string_view kDeleteSuffix = "/delete";
    static constexpr std::string_view kTokensPath = "/api/account/tokens";
    static constexpr std::string_view kRevokeSuffix = "/revoke";
    static constexpr std::string_view kPicGoPath = "/api/account/picgo";
    static constexpr const char* kPicGoTokenName = "PicGo";
    static constexpr const char* kNoAccounts = "本站未启用登录，没有账户";
    static constexpr const char* kBadPage = "页码格式错误：应为 0 或正整数";
    static constexpr const char* kForeignPage = "只接受本站页面或程序发出的请求";

    AccountRoute(Claims& claims, Records& records, StoreCalls& calls, Access& access);

    bool matches(const Request& request) const override;
    std::string started(const std::string& publicUrl) override;
    // Nothing while the request's login is checked, its connection suspended.
    std::optional<Answer> finish(Request& request) override;

private:
    std::optional<Answer> answer(Request& request);
    Answer list(const std::string& user, std::size_t page) const;
    Answer tokens(const std::string& user) const;
    Answer addToken(const std::string& user, const std::string& name) const;
    Answer revokeToken(const std::string& user, const std::string& id) const;
    Answer picGo(const std::string& user) const;

    Claims& m_claims;
    Records& m_records;
    StoreCalls& m_calls;
    Access& m_access;
    std::string m_publicUrl;
    std::string m_origin; // scheme://authority of the public URL
};
