// The session's logins without a window: a loopback image API that asks for Basic logins and a loopback proxy that
// wants one, answered by a user who types what each test gives. What each server receives is the judge.
#include "HttpCall.h"
#include "LoginReplies.h"
#include "LoopbackServer.h"
#include "SessionLogins.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTest>

namespace {
// Each test queues replies on a loopback server, fills the answer lists, sends a POST through
// SessionLogins and compares what came of it. The prompts handed to SessionLogins stand in for the
// dialogs: they record the question and answer it from the lists at once. The test then checks the
// result, the questions and the Authorization header of each request received. A fresh server,
// network manager and SessionLogins per test keep a login from leaking into the next one.
constexpr int kWaitMs = 30'000;

// What the user types into one question; an empty user name cancels it.
struct Answer {
    QString user;
    QString password;
};

// One question the user was asked: the name it came filled with, and whether it said the last login was refused.
struct Question {
    QString user;
    bool refused = false;
    // Lets QCOMPARE compare whole lists of questions, name and refusal together.
    bool operator==(const Question&) const = default;
};

// Consumes the caller's list: with {wrong, right} the first question takes wrong, and right then
// stays for the second and later ones. An empty list yields a default Answer, whose empty user
// name counts as cancelling.
std::optional<SessionLogins::Login> answerWith(QList<Answer>& answers)
{
    // The last answer stands for every question after it.
    const Answer answer = answers.size() > 1 ? answers.takeFirst() : answers.value(0);
    if (answer.user.isEmpty())
        return std::nullopt;
    return SessionLogins::Login{answer.user, answer.password};
}

// Passed to send() as its way of waiting. The macro keeps the event loop running, so replies can
// arrive; on a timeout it marks the test failed and returns to send(), which is not stopped by
// that.
void untilFinished(HttpCall& call)
{
    QTRY_VERIFY_WITH_TIMEOUT(call.isFinished(), kWaitMs);
}
} // namespace

// The data tables carry these lists as Qt metatypes. The macro specialises a Qt template, so it
// has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(QList<Answer>)
Q_DECLARE_METATYPE(QList<Question>)

class TestSessionLogins : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void serverLogin_data();
    void serverLogin();
    void aTakenLoginGoesWithTheNextRequest();
    void aRefusedLoginIsNeverSentAgain();
    void otherServersNeverGetALogin();
    void proxyLoginIsAskedOncePerSession();
    void cancelledProxyLoginEndsTheRequest();

private:
    HttpResult upload(bool asksLogin = true);
    QList<QByteArray> authorizations() const;

    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<SessionLogins> m_logins;
    // Set before upload(), since the prompts draw from these lists while it runs.
    QList<Answer> m_serverAnswers;
    QList<Answer> m_proxyAnswers;
    QList<Question> m_questions;
    int m_proxyQuestions = 0;
};

void TestSessionLogins::init()
{
    m_api = std::make_unique<LoopbackServer>();
    m_network = std::make_unique<QNetworkAccessManager>();
    m_serverAnswers.clear();
    m_proxyAnswers.clear();
    m_questions.clear();
    m_proxyQuestions = 0;
    // Built last because it takes the network manager by reference. The first prompt answers for
    // the proxy, the second for the server.
    m_logins = std::make_unique<SessionLogins>(
        *m_network, SessionLogins::Prompts{[this](const QNetworkProxy&) {
                                               ++m_proxyQuestions;
                                               return answerWith(m_proxyAnswers);
                                           },
                                           [this](const QUrl& server, const QString& user, bool refused) {
                                               // QCOMPARE leaves with a plain return on failure,
                                               // which would not compile in a lambda that returns a
                                               // login. The inner lambda returns nothing, so a
                                               // wrong URL is recorded as a failure and the
                                               // question is still answered.
                                               [&] { QCOMPARE(server, m_api->url(QStringLiteral("/api"))); }();
                                               m_questions << Question{user, refused};
                                               return answerWith(m_serverAnswers);
                                           }});
}

void TestSessionLogins::cleanup()
{
    // Goes before the network manager it was given a reference to.
    m_logins.reset();
    m_network.reset();
    m_api.reset();
}

// Blocks until send() is done, including any questions and repeated requests, so the replies must
// be queued beforehand.
HttpResult TestSessionLogins::upload(bool asksLogin)
{
    HttpRequest request;
    request.method = "POST";
    request.url = m_api->url(QStringLiteral("/api"));
    request.headers.append({QByteArray("Content-Type"), QByteArray("image/png")});
    request.body = "the image";
    request.asksLogin = asksLogin;
    return m_logins->send(std::move(request), untilFinished);
}

QList<QByteArray> TestSessionLogins::authorizations() const
{
    return firstValues(m_api->requests(), "Authorization");
}

void TestSessionLogins::serverLogin_data()
{
    QTest::addColumn<int>("refusals"); // 401s before the 200, if any
    QTest::addColumn<bool>("accepts");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QList<Question>>("questions");
    QTest::addColumn<QString>("error"); // why the request broke off, if it did

    // Basic credentials are split at the first colon, so a password may contain one; the Chinese
    // characters check the encoding of both parts.
    const Answer right{QStringLiteral("明"), QStringLiteral("s3cret:密")};
    const Answer wrong{QStringLiteral("明"), QStringLiteral("guess")};
    const Question first{QString(), false};
    // After a refusal the next question comes filled with the refused user name.
    const Question again{QStringLiteral("明"), true};
    QTest::newRow("right login") << 1 << true << QList<Answer>{right} << QList<Question>{first} << QString();
    QTest::newRow("wrong, then right") << 2 << true << QList<Answer>{wrong, right} << QList<Question>{first, again}
                                       << QString();
    QTest::newRow("cancel") << 1 << false << QList<Answer>{Answer{}} << QList<Question>{first}
                            << QStringLiteral("需要登录");
    // One request goes without a login and one with each try, hence one 401 more than the tries.
    // The three questions listed match a limit of three, so changing kMaxLoginTries means changing
    // this list. The error stays empty because the last 401 is returned as an ordinary result.
    QTest::newRow("wrong every time: a few tries, then the refusal")
        << HttpCall::kMaxLoginTries + 1 << false << QList<Answer>{wrong} << QList<Question>{first, again, again}
        << QString();
}

void TestSessionLogins::serverLogin()
{
    QFETCH(int, refusals);
    QFETCH(bool, accepts);
    QFETCH(QList<Answer>, answers);
    QFETCH(QList<Question>, questions);
    QFETCH(QString, error);
    for (int i = 0; i < refusals; ++i)
        m_api->enqueue(unauthorized());
    if (accepts)
        m_api->enqueue(CannedReply::http(200, "{}"));
    m_serverAnswers = answers;

    const HttpResult result = upload();

    QCOMPARE(m_questions, questions);
    QCOMPARE(result.error, error);
    // A cancelled login reports status 0, although the server did answer 401.
    QCOMPARE(result.status, error.isEmpty() ? (accepts ? 200 : 401) : 0);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    const QList<QByteArray> sent = authorizations();
    // For "wrong, then right" that is 2 + 1 = 3 requests; cancelling leaves just the first one.
    QCOMPARE(sent.size(), error.isEmpty() ? refusals + int(accepts) : 1);
    QCOMPARE(sent.constFirst(), QByteArray()); // nothing before the server asks
    for (qsizetype i = 1; i < sent.size(); ++i) {
        // Request 0 carries no login, so request i goes with answer i - 1. The index stops at the
        // last answer, as answerWith() does: with one wrong answer, request 3 gives min(2, 0) = 0.
        const Answer& answer = answers.at(std::min(i - 1, answers.size() - 1));
        QCOMPARE(sent.at(i), basic(answer.user, answer.password));
    }
}

void TestSessionLogins::aTakenLoginGoesWithTheNextRequest()
{
    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    m_serverAnswers = {{QStringLiteral("ming"), QStringLiteral("密 right")}};
    QCOMPARE(upload().status, 200);

    // The next upload sends its body once, with the login, and nobody is asked.
    m_api->enqueue(CannedReply::http(200, "{}"));
    QCOMPARE(upload().status, 200);
    QCOMPARE(authorizations(),
             (QList<QByteArray>{QByteArray(), basic(QStringLiteral("ming"), QStringLiteral("密 right")),
                                basic(QStringLiteral("ming"), QStringLiteral("密 right"))}));
    // The single answer stays in the list, so a needless second question would be answered
    // quietly; this count is what reveals it.
    QCOMPARE(m_questions.size(), 1);
}

// A typo, then Esc, then the next upload: each login the user typed reaches the server once, and no more, since each
// refusal counts towards the server's limit on failed logins.
void TestSessionLogins::aRefusedLoginIsNeverSentAgain()
{
    // The guess answers the first question and the empty Answer cancels the second, so this upload
    // uses up both 401s.
    m_serverAnswers = {{QStringLiteral("ming"), QStringLiteral("guess")}, Answer{}};
    m_api->enqueue(unauthorized());
    m_api->enqueue(unauthorized());
    QCOMPARE(upload().error, QStringLiteral("需要登录"));

    // Replaces the leftover empty Answer, which would otherwise cancel the next question too.
    m_serverAnswers = {{QStringLiteral("ming"), QStringLiteral("right")}};
    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    QCOMPARE(upload().status, 200);

    QCOMPARE(m_api->unexpectedRequests(), 0);
    // The third entry is empty: the second upload starts without a login, since the refused guess
    // was not kept.
    QCOMPARE(authorizations(),
             (QList<QByteArray>{QByteArray(), basic(QStringLiteral("ming"), QStringLiteral("guess")), QByteArray(),
                                basic(QStringLiteral("ming"), QStringLiteral("right"))}));
    // The last question is blank again: neither the refused name nor the refusal carries over into
    // a new upload.
    QCOMPARE(m_questions, (QList<Question>{Question{QString(), false}, Question{QStringLiteral("ming"), true},
                                           Question{QString(), false}}));
}

void TestSessionLogins::otherServersNeverGetALogin()
{
    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    m_serverAnswers = {{QStringLiteral("ming"), QStringLiteral("right")}};
    QCOMPARE(upload().status, 200);

    m_api->enqueue(unauthorized());
    // Goes to the same URL whose login is already known, so it is the asksLogin flag, not the
    // address, that keeps the login back and the user unasked.
    const HttpResult result = upload(false);

    QCOMPARE(result.status, 401);
    QCOMPARE(m_questions.size(), 1);
    QCOMPARE(authorizations().constLast(), QByteArray());
}

void TestSessionLogins::proxyLoginIsAskedOncePerSession()
{
    LoopbackServer proxy;
    proxy.requireProxyLogin("ming", "s3cret:x");
    // For a plain http URL the proxy receives the request itself, so the replies are queued on the
    // proxy and m_api sees nothing.
    m_network->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.url({}).port()));
    proxy.enqueue(CannedReply::http(200, "{}"));
    proxy.enqueue(CannedReply::http(200, "{}"));
    m_proxyAnswers = {{QStringLiteral("ming"), QStringLiteral("s3cret:x")}};

    QCOMPARE(upload().status, 200);
    QCOMPARE(m_proxyQuestions, 1);
    QCOMPARE(upload().status, 200);

    QCOMPARE(m_proxyQuestions, 1); // the second request in the session uses what was given
    QCOMPARE(proxy.requests().size(), 2);
    QCOMPARE(m_api->requests().size(), 0);
}

void TestSessionLogins::cancelledProxyLoginEndsTheRequest()
{
    LoopbackServer proxy;
    proxy.requireProxyLogin("ming", "s3cret:x");
    m_network->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.url({}).port()));
    m_proxyAnswers = {Answer{}};

    const HttpResult result = upload();

    QCOMPARE(m_proxyQuestions, 1);
    // Cancelling at the proxy gives a different error from cancelling a server login, which gives
    // 需要登录.
    QCOMPARE(result.error, QStringLiteral("已取消"));
    // The question shows that the proxy was contacted, so requests() leaves out a request turned
    // away for want of a proxy login.
    QCOMPARE(proxy.requests().size(), 0);
}

QTEST_GUILESS_MAIN(TestSessionLogins)
#include "tst_session_logins.moc"
