#pragma once

#include "access/AccessOptions.h"
#include "access/Logins.h"
#include "access/TokenLogins.h"
#include "access/UploadRate.h"
#include "http/Answer.h"
#include "http/WaitingWork.h"

#include <memory>
#include <optional>
#include <string>

struct Request;

// How far a request's login was checked. The route keeps it with the request, since a check that waits suspends the
// request and asks again once it is done.
struct LoginCheck {
    std::optional<Logins::Outcome> outcome;
};

// Who may do what, asked with the client's identity: the networks that may upload (and that no web page may), the
// logins and the rate budget for uploads; and who may read the metrics.
class Access {
public:
    // The cookie that holds a browser's session: a token of its own (kSessionTokenName), which counts as its user as a
    // Bearer token does when a request carries no Authorization.
    static constexpr const char* kSessionCookie = "brenvast_session";
    static constexpr const char* kSessionTokenName = "网页登录";
    static constexpr unsigned kSessionDays = 7;
    // Throws std::runtime_error when the password file cannot be used. Tokens are looked up in the store's records.
    Access(AccessOptions options, WaitingWork& waits, Store& store);

    // Nothing when the request may upload; otherwise the refusal (403, 401 with a challenge, 429 with Retry-After,
    // 503 when too many logins wait for their check). Nothing also when its password is being checked: its
    // connection is then suspended, and once check is filled in, askAgain is what it resumes with.
    std::optional<Answer> admitUpload(Request& request, LoginCheck& check, const Resumed& askAgain);
    // The login part of that alone, for other answers that need one: nothing when the request may go on (no logins
    // are needed, or its login is good) or when its connection is suspended while the password is checked (then
    // request.waiting is set, and askAgain is what it resumes with); otherwise the refusal.
    std::optional<Answer> admitLogin(Request& request, LoginCheck& check, const Resumed& askAgain);
    bool needsLogins() const { return m_logins != nullptr; }
    // The user of the request's login (Basic, or the token's), once admitLogin let it in; nothing without one.
    std::optional<std::string> userOf(const Request& request) const;
    // Nothing when the request may be served at all; with --owner-only, the 403 for a client whose socket is another
    // user's of this machine, or whose user cannot be told.
    std::optional<Answer> admitPeer(const Request& request) const;
    bool mayReadMetrics(const Request& request) const;
    // Reads the password file again; the reason when it cannot, and the users stay as they were.
    std::string reloadLogins();

private:
    const AccessOptions m_options;
    const std::vector<Network> m_uploadFrom;
    const std::vector<Network> m_metricsFrom;
    std::unique_ptr<Logins> m_logins;
    std::unique_ptr<TokenLogins> m_tokens;
    WaitingWork& m_waits;
    const bool m_storeWaits;
    UploadRate m_rate;
};
