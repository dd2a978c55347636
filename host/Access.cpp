#include "Access.h"

#include "Request.h"

#include <microhttpd.h>

namespace {
struct MhdString {
    char* text = nullptr;
    ~MhdString() { MHD_free(text); }
};

// When to try again after a 503 for a full login queue.
constexpr int kBusyRetrySeconds = 5;

std::string retryText(std::chrono::seconds wait)
{
    return "上传太频繁，请 " + std::to_string(wait.count()) + " 秒后再试";
}
} // namespace

Access::Access(const HostOptions& options)
    : m_options(options)
    , m_uploadFrom(options.uploadFrom.empty() ? *parseNetworks("127.0.0.0/8,::1/128") : options.uploadFrom)
    , m_metricsFrom(options.metricsFrom.empty() ? *parseNetworks("127.0.0.0/8,::1/128") : options.metricsFrom)
    , m_rate(options.uploadRate)
{
    if (!options.usersFile.empty()) {
        m_logins = std::make_unique<Logins>(options.usersFile);
        m_loginPool = std::make_unique<LoginPool>(options.maxQueuedLogins);
    }
}

std::optional<Answer> Access::admitUpload(Request& request)
{
    const Client& client = request.client;
    // Named networks always apply; without them, logins open uploads to anyone who has one, and without logins only
    // loopback may upload.
    const bool anyNetwork = m_options.uploadFrom.empty() && m_logins;
    if (!anyNetwork && !client.isIn(m_uploadFrom))
        return Answer::error({403, "不允许从这个地址上传"});
    if (client.isForeignPage(m_options.allowOrigins))
        return Answer::error({403, "不接受其他网页的上传"});
    if (m_logins) {
        MhdString password;
        MhdString user;
        user.text = MHD_basic_auth_get_username_password(request.connection, &password.text);
        std::optional<Logins::Outcome> outcome;
        if (request.login)
            outcome = request.login->outcome;
        else if (!user.text || !password.text)
            outcome = Logins::Outcome::Rejected;
        else
            outcome = m_logins->quickCheck(user.text, password.text, client.key());
        if (!outcome) {
            // Hashed on a login thread; the connection waits, suspended, and is asked again when it is done.
            auto pending = std::make_shared<PendingLogin>();
            MHD_Connection* const connection = request.connection;
            auto check = [logins = m_logins.get(), pending, connection, name = std::string(user.text),
                          secret = std::string(password.text), key = client.key()](bool ran) {
                pending->outcome = ran ? logins->check(name, secret, key) : Logins::Outcome::Busy;
                pending->done = true;
                MHD_resume_connection(connection);
            };
            if (m_loginPool->run(std::move(check), [&] { MHD_suspend_connection(connection); })) {
                request.login = std::move(pending);
                if (request.watched)
                    request.watched->exempt(); // waits for us, not for the client
                return std::nullopt;
            }
            outcome = Logins::Outcome::Busy;
        }
        if (*outcome == Logins::Outcome::Busy) {
            Answer refused = Answer::error({503, "登录的人太多，请稍后再试"});
            refused.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(kBusyRetrySeconds));
            return refused;
        }
        if (*outcome == Logins::Outcome::TooManyFailures) {
            Answer refused = Answer::error({429, "登录失败次数过多，请稍后再试"});
            refused.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "60");
            return refused;
        }
        if (*outcome == Logins::Outcome::Rejected) {
            Answer refused = Answer::error({401, user.text ? "用户名或密码错误" : "需要登录"});
            refused.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                         "Basic realm=\"brenvast-host\", charset=\"UTF-8\"");
            return refused;
        }
    }
    if (client.isLoopback() && !m_options.rateLimitLoopback)
        return std::nullopt;
    if (const auto wait = m_rate.take(client.addressText())) {
        Answer refused = Answer::error({429, retryText(*wait)});
        refused.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(wait->count()));
        return refused;
    }
    return std::nullopt;
}

bool Access::mayReadMetrics(const Request& request) const
{
    return request.client.isIn(m_metricsFrom);
}

std::string Access::reloadLogins()
{
    return m_logins ? m_logins->reload() : std::string();
}

void Access::stopLogins()
{
    if (m_loginPool)
        m_loginPool->stop();
}
