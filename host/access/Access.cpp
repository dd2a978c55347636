#include "access/Access.h"

#include "http/Request.h"
#include "store/Store.h"

#include <microhttpd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {
// The longest Basic credentials looked at, encoded; libmicrohttpd bounds the whole header block anyway.
constexpr std::size_t kMaxCredentials = 4096;

struct BasicLogin {
    std::string user;
    std::string password;
};

// The login of an "Authorization: Basic" header, or nothing. The scheme's name is case-insensitive (RFC 9110), and a
// NUL in either half is no login: a C string would end there, and the check would see only the part before it.
std::optional<BasicLogin> basicLogin(const Request& request)
{
    const std::optional<std::string_view> value = request.headerBytes(MHD_HTTP_HEADER_AUTHORIZATION);
    if (!value)
        return std::nullopt;
    std::string_view text = *value;
    const auto trim = [&] {
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        text.remove_suffix(text.size() - std::min(text.find_last_not_of(" \t") + 1, text.size()));
    };
    trim();
    constexpr std::string_view kScheme = "basic";
    if (text.size() <= kScheme.size() || (text[kScheme.size()] != ' ' && text[kScheme.size()] != '\t'))
        return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i])
            return std::nullopt;
    text.remove_prefix(kScheme.size());
    trim();
    if (text.empty() || text.size() > kMaxCredentials)
        return std::nullopt;

    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    int written = 0;
    int last = 0;
    if (!context)
        return std::nullopt;
    EVP_DecodeInit(context.get());
    if (EVP_DecodeUpdate(context.get(), reinterpret_cast<unsigned char*>(decoded.data()), &written,
                         reinterpret_cast<const unsigned char*>(text.data()), int(text.size()))
            < 0
        || EVP_DecodeFinal(context.get(), reinterpret_cast<unsigned char*>(decoded.data()) + written, &last) != 1)
        return std::nullopt;
    decoded.resize(std::size_t(written + last));
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos || decoded.find('\0') != std::string::npos)
        return std::nullopt;
    return BasicLogin{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// The token of an "Authorization: Bearer" header (RFC 6750), or nothing.
std::optional<std::string> bearerToken(const Request& request)
{
    const std::optional<std::string_view> value = request.headerBytes(MHD_HTTP_HEADER_AUTHORIZATION);
    if (!value) {
        // A browser's session is a token the page never sees, sent in a cookie (only to this site: SameSite).
        const char* session = request.connection ? MHD_lookup_connection_value(request.connection, MHD_COOKIE_KIND,
                                                                               Access::kSessionCookie)
                                                 : nullptr;
        if (!session)
            return std::nullopt;
        return std::string(std::string_view(session).substr(0, Tokens::kLength + 1));
    }
    std::string_view text = *value;
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    constexpr std::string_view kScheme = "bearer";
    if (text.size() <= kScheme.size() || (text[kScheme.size()] != ' ' && text[kScheme.size()] != '\t'))
        return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i])
            return std::nullopt;
    text.remove_prefix(kScheme.size());
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    text.remove_suffix(text.size() - std::min(text.find_last_not_of(" \t") + 1, text.size()));
    // Longer than any token: refused as one, unread.
    return std::string(text.substr(0, Tokens::kLength + 1));
}

// When a client whose logins failed too often may try again.
constexpr std::chrono::seconds kFailuresRetry{60};

std::string retryText(std::chrono::seconds wait)
{
    return "上传太频繁，请 " + std::to_string(wait.count()) + " 秒后再试";
}
} // namespace

Access::Access(AccessOptions options, WaitingWork& waits, Store& store)
    : m_options(std::move(options))
    , m_uploadFrom(m_options.uploadFrom.empty() ? *parseNetworks("127.0.0.0/8,::1/128") : m_options.uploadFrom)
    , m_metricsFrom(m_options.metricsFrom.empty() ? *parseNetworks("127.0.0.0/8,::1/128") : m_options.metricsFrom)
    , m_waits(waits)
    , m_storeWaits(store.remote())
    , m_rate(m_options.uploadRate)
{
    if (!m_options.usersFile.empty()) {
        m_logins = std::make_unique<Logins>(m_options.usersFile);
        m_tokens = std::make_unique<TokenLogins>(store, *m_logins);
    }
}

std::optional<Answer> Access::admitPeer(const Request& request) const
{
    if (!m_options.ownerOnly || request.peerUser == PeerUser::Ours)
        return std::nullopt;
    // The window shows this to the other user, whose own host could not have the port.
    if (request.peerUser == PeerUser::Another)
        return Answer::error({403, "这个图床属于本机的另一位用户"});
    return Answer::error({403, "无法确认这个连接来自图床所属的用户"});
}

std::optional<Answer> Access::admitUpload(Request& request, LoginCheck& check, const Resumed& askAgain)
{
    if (auto refused = admitPeer(request))
        return refused;
    const Client& client = request.client;
    // Named networks always apply; without them, logins open uploads to anyone who has one, and without logins only
    // loopback may upload.
    const bool anyNetwork = m_options.uploadFrom.empty() && m_logins;
    if (!anyNetwork && !client.isIn(m_uploadFrom))
        return Answer::error({403, "不允许从这个地址上传"});
    if (client.isWebPage())
        return Answer::error({403, "不接受其他网页的上传"});
    if (auto refused = admitLogin(request, check, askAgain))
        return refused;
    if (request.waiting)
        return std::nullopt; // suspended while its password is checked
    if (client.isLoopback() && !m_options.rateLimitLoopback)
        return std::nullopt;
    if (const auto wait = m_rate.take(client.key())) {
        return Answer::retryLater({429, retryText(*wait)}, *wait);
    }
    return std::nullopt;
}

std::optional<Answer> Access::admitLogin(Request& request, LoginCheck& check, const Resumed& askAgain)
{
    if (!m_logins)
        return std::nullopt;
    const Client& client = request.client;
    const std::optional<std::string> token = bearerToken(request);
    const std::optional<BasicLogin> login = token ? std::nullopt : basicLogin(request);
    std::optional<Logins::Outcome> outcome = check.outcome;
    if (!outcome && token)
        outcome = m_tokens->quickCheck(*token, client.key());
    if (!outcome && token) {
        // Looked up in the store: off the serving thread when the store waits on a network.
        if (!m_storeWaits) {
            outcome = m_tokens->check(*token, client.key());
        } else {
            const auto looked = [askAgain, slot = &check](Logins::Outcome result) -> Resumed {
                return [askAgain, slot, result](Request& again) {
                    slot->outcome = result;
                    return askAgain(again);
                };
            };
            auto lookUp = [tokens = m_tokens.get(), looked, text = *token, key = client.key()] {
                return looked(tokens->check(text, key));
            };
            if (m_waits.suspend(WaitingWork::Pool::Store, request, std::move(lookUp),
                                looked(Logins::Outcome::Unavailable))
                == WaitingWork::Started::Suspended)
                return std::nullopt;
            outcome = Logins::Outcome::Unavailable;
        }
    }
    if (!outcome && !login)
        outcome = Logins::Outcome::Rejected;
    else if (!outcome)
        outcome = m_logins->quickCheck(login->user, login->password, client.key());
    if (!outcome) {
        // Hashed on a login thread; the connection waits, suspended, and is asked again when it is done.
        // The check lives with the request's route context, which outlives the suspension.
        const auto checked = [askAgain, slot = &check](Logins::Outcome result) -> Resumed {
            return [askAgain, slot, result](Request& again) {
                slot->outcome = result;
                return askAgain(again);
            };
        };
        auto check = [logins = m_logins.get(), checked, name = login->user, secret = login->password,
                      key = client.key()] { return checked(logins->check(name, secret, key)); };
        if (m_waits.suspend(WaitingWork::Pool::Logins, request, std::move(check), checked(Logins::Outcome::Busy))
            == WaitingWork::Started::Suspended)
            return std::nullopt;
        outcome = Logins::Outcome::Busy;
    }
    if (*outcome == Logins::Outcome::Unavailable) {
        return Answer::unavailable({503, kStoreUnavailable});
    }
    if (*outcome == Logins::Outcome::Busy) {
        return Answer::retryLater({503, "登录的人太多，请稍后再试"});
    }
    if (*outcome == Logins::Outcome::TooManyFailures) {
        return Answer::retryLater({429, "登录失败次数过多，请稍后再试"}, kFailuresRetry);
    }
    if (*outcome == Logins::Outcome::Rejected) {
        const bool sent = request.header(MHD_HTTP_HEADER_AUTHORIZATION) != nullptr;
        Answer refused = Answer::error({401, token  ? "令牌无效、已过期或已被撤销"
                                             : sent ? "用户名或密码错误"
                                                    : "需要登录"});
        refused.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                     "Basic realm=\"brenvast-host\", charset=\"UTF-8\"");
        return refused;
    }
    return std::nullopt;
}

std::optional<std::string> Access::userOf(const Request& request) const
{
    if (!m_logins)
        return std::nullopt;
    if (const std::optional<std::string> token = bearerToken(request))
        return m_tokens->userOf(*token);
    const std::optional<BasicLogin> login = basicLogin(request);
    return login ? std::optional(login->user) : std::nullopt;
}

bool Access::mayReadMetrics(const Request& request) const
{
    return request.client.isIn(m_metricsFrom);
}

std::string Access::reloadLogins()
{
    return m_logins ? m_logins->reload() : std::string();
}
