/*
 * Serves a logged-in user's own uploads and access tokens as JSON. A request passes the gates in
 * finish, then answer settles who is asking and picks the work by path and method, and the work
 * runs through m_calls because it reads or changes the store. While a login is being checked
 * answer returns nothing and is entered again later, so its progress lives in the request's
 * context. The answers built past the peer check go through private_, which keeps them out of
 * caches. started has to run before the first request: links are built from the public URL it
 * keeps, and POSTs are compared with the origin it cuts out.
 */
#include "routes/AccountRoute.h"

#include "access/Access.h"
#include "access/Tokens.h"
#include "http/Request.h"
#include "http/StoreCalls.h"
#include "image/ImageSniffer.h"
#include "routes/ThumbnailRoute.h"
#include "store/ClaimCodes.h"
#include "store/Claims.h"

#include <microhttpd.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

namespace {
// Kept in request.context between the calls of answer, so a login check that suspends the request
// goes on from where it was.
struct AccountAsk : RouteContext {
    LoginCheck login;
};

// What a user's own list answers is theirs alone.
Answer private_(Answer answer)
{
    // Appends without looking for an earlier header, so an answer should pass through here once.
    answer.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store, private");
    return answer;
}

// A 503 takes the form Answer::unavailable gives it, other statuses the plain error form; both are
// kept out of caches.
Answer failedWith(const HostError& error)
{
    return private_(error.status == 503 ? Answer::unavailable(error) : Answer::error(error));
}

// The claim of ".../uploads/<claim>/delete", or empty.
std::string_view claimOf(std::string_view path)
{
    // The prefix ends in "s" and the suffix starts with "/", so in a path that has both they
    // cannot overlap, and the two removals below stay in range.
    if (!path.starts_with(AccountRoute::kUploadsPath) || !path.ends_with(AccountRoute::kDeleteSuffix))
        return {};
    path.remove_prefix(AccountRoute::kUploadsPath.size());
    path.remove_suffix(AccountRoute::kDeleteSuffix.size());
    // "/api/account/uploads/delete" has nothing left here and "/api/account/uploadsX/delete" has
    // "X"; neither names a claim. A well-formed path has "/<claim>" left.
    if (!path.starts_with('/'))
        return {};
    path.remove_prefix(1);
    // The view points into the caller's path, so a caller that keeps the claim for later work has
    // to copy it.
    return ClaimCodes::isId(path) ? path : std::string_view();
}

// Reads a page number counted from 0. A missing or empty argument is page 0, "12" is 12, and "-1",
// "+1", "1x" or a number too large for size_t gives nothing, which answer turns into a 400.
std::optional<std::size_t> pageOf(const char* text)
{
    if (!text || !*text)
        return std::size_t{0};
    const std::string_view digits(text);
    std::size_t page = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
    // Both tests are needed: "12a" parses as 12 without a fault but stops before the end, while an
    // overflow is reported only as a fault.
    if (fault != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return page;
}
} // namespace

// Only references are kept, so all four objects must outlive the route.
AccountRoute::AccountRoute(Claims& claims, Records& records, StoreCalls& calls, Access& access)
    : Route("account")
    , m_claims(claims)
    , m_records(records)
    , m_calls(calls)
    , m_access(access)
{}

// The test for POST paths is loose: what stands between prefix and suffix is checked in answer,
// which replies 404 when it is malformed. answer in turn relies on this test, since it cuts
// suffixes off without looking for them again.
bool AccountRoute::matches(const Request& request) const
{
    const std::string_view path = request.path;
    if (request.method == "GET")
        return path == kUploadsPath || path == kTokensPath;
    return request.method == "POST"
           && ((path.starts_with(kUploadsPath) && path.ends_with(kDeleteSuffix)) || path == kTokensPath
               || (path.starts_with(kTokensPath) && path.ends_with(kRevokeSuffix)) || path == kPicGoPath);
}

std::string AccountRoute::started(const std::string& publicUrl)
{
    m_publicUrl = publicUrl;
    const std::size_t scheme = publicUrl.find("://");
    // Without "://" the whole URL is the origin; the test also keeps npos + 3 from wrapping round
    // to 2. For scheme "https", host "pics" and path "/a", the "://" is at 5, the search starts at
    // 8 and finds the slash at 12, so the first 12 characters are kept.
    const std::size_t path = scheme == std::string::npos ? std::string::npos : publicUrl.find('/', scheme + 3);
    m_origin = publicUrl.substr(0, path);
    return {};
}

// Runs the checks that need no user. When a login check finishes, the request comes back through
// answer and not through here, so these checks are made before the first login check and not
// repeated.
std::optional<Answer> AccountRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    if (!m_access.needsLogins())
        return private_(Answer::error({404, kNoAccounts}));
    // A delete is a change: never from another site's page.
    if (request.method == "POST" && !request.client.fromOwnPageOrProgram(m_origin))
        return private_(Answer::error({403, kForeignPage}));
    return answer(request);
}

// Can run more than once for a request, so nothing before the login is settled may have an effect
// that must happen once. After that the order of the tests matters: the exact token paths are
// taken before the prefix test for a revoke, and what falls through all of them is about uploads.
std::optional<Answer> AccountRoute::answer(Request& request)
{
    // Made on the first pass only; a new one on a later pass would lose the login check under way.
    if (!request.context)
        request.context = std::make_unique<AccountAsk>();
    // The cast is unchecked: it holds because the context of a request this route answers is the
    // one made above.
    LoginCheck& login = static_cast<AccountAsk&>(*request.context).login;
    // Asked like an upload, with the same limits on failed logins.
    if (auto refused = m_access.admitLogin(request, login, [this](Request& again) { return answer(again); })) {
        // The page's session that ended asks for no browser dialog: the page has its own form.
        if (!request.header(MHD_HTTP_HEADER_AUTHORIZATION))
            std::erase_if(refused->headers,
                          [](const auto& header) { return header.first == MHD_HTTP_HEADER_WWW_AUTHENTICATE; });
        return private_(std::move(*refused));
    }
    // No refusal can also mean that the check is still running, so this has to come before the
    // user is asked for.
    if (request.waiting)
        return std::nullopt;
    const std::optional<std::string> user = m_access.userOf(request);
    if (!user)
        return private_(Answer::error({401, "需要登录"}));
    // The work captures copies of the user and its other inputs, here and below, so it does not
    // depend on this call's locals.
    if (request.path == kTokensPath && request.method == "GET")
        return m_calls.run(request, [this, user = *user] { return tokens(user); });
    if (request.path == kTokensPath) {
        const char* name = request.argument("name");
        std::string named = name ? name : "";
        // The session name is reserved because tokens leaves out entries that carry it, so a token
        // made under it would never be listed. The length counts bytes: 40 Chinese characters are
        // 120 bytes in UTF-8, over the 100 that the message states.
        if (named.empty() || named.size() > Tokens::kMaxNameBytes || named == Access::kSessionTokenName
            || named.find_first_of("\r\n") != std::string::npos)
            return private_(Answer::error({400, "令牌名称不合规：需要 1 到 100 字节，一行"}));
        return m_calls.run(request, [this, named, user = *user] { return addToken(user, named); });
    }
    if (request.path == kPicGoPath)
        return m_calls.run(request, [this, user = *user] { return picGo(user); });
    // Only a POST ending in the revoke suffix gets this far with this prefix, as matches lets no
    // other through, so both removals are in range.
    if (request.path.starts_with(kTokensPath)) {
        std::string_view id = request.path;
        id.remove_prefix(kTokensPath.size());
        id.remove_suffix(kRevokeSuffix.size());
        // Stops "/api/account/tokens/revoke", which has no id, and "/api/account/tokensX/revoke",
        // which is another path.
        if (!id.starts_with('/'))
            return private_(Answer::error({404, "没有这个令牌"}));
        id.remove_prefix(1);
        return m_calls.run(request, [this, id = std::string(id), user = *user] { return revokeToken(user, id); });
    }
    // Only the uploads path is left: a POST deletes one, a GET lists them.
    if (request.method == "POST") {
        const std::string claim(claimOf(request.path));
        if (claim.empty())
            return private_(Answer::error({404, Claims::kUnknown}));
        return m_calls.run(request, [this, claim, user = *user] {
            const HostError outcome = m_claims.removeOwned(claim, user);
            // HostError carries success as well as failure, so the status decides: a 200 becomes
            // an ordinary reply with its message.
            return outcome.status == 200 ? private_(Answer::error(outcome)) : failedWith(outcome);
        });
    }
    const std::optional<std::size_t> page = pageOf(request.argument("page"));
    if (!page)
        return private_(Answer::error({400, kBadPage}));
    return m_calls.run(request, [this, page = *page, user = *user] { return list(user, page); });
}

Answer AccountRoute::list(const std::string& user, std::size_t page) const
{
    auto listed = m_claims.uploadsOf(user, page);
    if (const auto* failed = std::get_if<HostError>(&listed))
        return failedWith(*failed);
    const auto& uploads = std::get<std::vector<Claims::Upload>>(listed);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("code");
    json.Int(200);
    json.Key("page");
    json.Uint64(page);
    json.Key("pageSize");
    json.Uint64(Claims::kPageSize);
    json.Key("uploads");
    json.StartArray();
    for (const Claims::Upload& upload : uploads) {
        const std::string link = m_publicUrl + "/i/" + upload.name;
        // Has to keep the shape that matches accepts and claimOf takes apart, and it works only as
        // a POST.
        const std::string remove =
            m_publicUrl + std::string(kUploadsPath) + "/" + upload.claim + std::string(kDeleteSuffix);
        json.StartObject();
        json.Key("claim");
        json.String(upload.claim.c_str(), static_cast<rapidjson::SizeType>(upload.claim.size()));
        json.Key("link");
        json.String(link.c_str(), static_cast<rapidjson::SizeType>(link.size()));
        json.Key("delete");
        json.String(remove.c_str(), static_cast<rapidjson::SizeType>(remove.size()));
        json.Key("made");
        json.Int64(upload.made);
        // Lists load thumbnails, not originals; a type that has none shows its original.
        const std::size_t dot = upload.name.rfind('.');
        // For "photo.png" the dot is at 5 and the extension is "png". Without the test for npos,
        // npos + 1 would wrap to 0 and a name with no dot would be taken whole as its extension.
        const auto type = imageTypeOfExtension(dot == std::string::npos ? "" : upload.name.substr(dot + 1));
        // The "thumb" key is left out, not null, when there is no thumbnail, so a client has to
        // test for it and fall back to "link".
        if (type && !Thumbnails::refusalOf(*type)) {
            const std::string thumb = m_publicUrl + std::string(ThumbnailRoute::kPrefix) + upload.name;
            json.Key("thumb");
            json.String(thumb.c_str(), static_cast<rapidjson::SizeType>(thumb.size()));
        }
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body.assign(buffer.GetString(), buffer.GetSize());
    return private_(std::move(answer));
}

namespace {
void text(rapidjson::Writer<rapidjson::StringBuffer>& json, const char* key, const std::string& value)
{
    json.Key(key);
    // The length is passed along, so a zero byte inside the value does not cut it short.
    json.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Copies the text out, since the buffer is a local of the caller.
Answer jsonAnswer(const rapidjson::StringBuffer& buffer)
{
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body.assign(buffer.GetString(), buffer.GetSize());
    return private_(std::move(answer));
}

// Writes into an object the caller has opened and will close. The token's secret is not among
// these fields; only addToken writes it, beside them.
void tokenFields(rapidjson::Writer<rapidjson::StringBuffer>& json, const Tokens::Token& token)
{
    text(json, "id", token.id);
    text(json, "name", token.name);
    json.Key("created");
    json.Int64(token.created);
    json.Key("expires");
    // Null stands for a token that has no expiry, and below for one with no recorded use.
    token.expires ? json.Int64(*token.expires) : json.Null();
    json.Key("lastUse");
    token.lastUse ? json.Int64(*token.lastUse) : json.Null();
}
} // namespace

Answer AccountRoute::tokens(const std::string& user) const
{
    auto mine = Tokens(m_records).list(user);
    if (const auto* failed = std::get_if<HostError>(&mine))
        return failedWith(*failed);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("code");
    json.Int(200);
    json.Key("tokens");
    json.StartArray();
    for (const Tokens::Token& token : std::get<std::vector<Tokens::Token>>(mine)) {
        // Sessions are the browsers logged in, not tokens the user made; they end with a logout.
        if (token.name == Access::kSessionTokenName || token.expiredAt(Tokens::now()))
            continue;
        json.StartObject();
        tokenFields(json, token);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return jsonAnswer(buffer);
}

// Expects a name that answer has already checked. The reply is the one place where this token's
// secret is shown, because the listing has no field for it.
Answer AccountRoute::addToken(const std::string& user, const std::string& name) const
{
    auto issued = Tokens(m_records).add(user, name, 0);
    if (const auto* failed = std::get_if<HostError>(&issued))
        return failedWith(*failed);
    const auto& made = std::get<Tokens::Issued>(issued);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("code");
    json.Int(200);
    text(json, "token", made.token);
    tokenFields(json, made.record);
    json.EndObject();
    return jsonAnswer(buffer);
}

// Looks the id up in the user's own list and does not revoke by the bare id, so the lookup itself
// is the proof of ownership.
Answer AccountRoute::revokeToken(const std::string& user, const std::string& id) const
{
    Tokens tokens(m_records);
    auto mine = tokens.list(user, false);
    if (const auto* failed = std::get_if<HostError>(&mine))
        return failedWith(*failed);
    for (const Tokens::Token& token : std::get<std::vector<Tokens::Token>>(mine))
        if (token.id == id) {
            // revoke returns a value only when it failed.
            if (const auto failed = tokens.revoke(token))
                return failedWith(*failed);
            return private_(Answer::error({200, "令牌已撤销"}));
        }
    // Another user's token is as unknown here as one that never was.
    return private_(Answer::error({404, "没有这个令牌"}));
}

// Old tokens are found by name alone, so one the user added as "PicGo" is replaced too. They are
// revoked before the new one is made: the other way round, a failed revoke would return an error
// and leave a live token that nobody was shown.
Answer AccountRoute::picGo(const std::string& user) const
{
    Tokens tokens(m_records);
    auto mine = tokens.list(user, false);
    if (const auto* failed = std::get_if<HostError>(&mine))
        return failedWith(*failed);
    // As with the ShareX file: asking again replaces the token, the one before stops working.
    for (const Tokens::Token& old : std::get<std::vector<Tokens::Token>>(mine))
        if (old.name == kPicGoTokenName)
            if (const auto failed = tokens.revoke(old))
                return failedWith(*failed);
    auto issued = tokens.add(user, kPicGoTokenName, 0);
    if (const auto* failed = std::get_if<HostError>(&issued))
        return failedWith(*failed);
    // JSON carried inside a JSON string. It is joined by hand, so the token must hold no character
    // that JSON escapes; the writer then escapes these quotes when the whole text becomes the
    // value of "customHeader".
    const std::string header = "{\"Authorization\":\"Bearer " + std::get<Tokens::Issued>(issued).token + "\"}";
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("code");
    json.Int(200);
    text(json, "url", m_publicUrl + "/api/image.ali");
    text(json, "paramName", "Filedata");
    text(json, "jsonPath", "imgurl");
    text(json, "customHeader", header);
    text(json, "customBody", "{\"file\":\"multipart\"}");
    json.EndObject();
    return jsonAnswer(buffer);
}
