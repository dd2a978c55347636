// A user's own uploads against the real host, on a local folder and on S3 (Ceph RGW): an upload made with a login
// (Basic or a token) is listed among its user's uploads, newest first and a page at a time, and its user deletes it
// without its secret; another user, another site's page and a request without a login cannot.
#include "CephS3.h"
#include "HostProcess.h"
#include "ProcessEnd.h"
#include "access/Tokens.h"
#include "store/LocalStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <crypt.h>

using namespace Qt::StringLiterals;

namespace {
// These header values must agree with the users file that init() writes: each is the word Basic
// and then the base64 of name, colon and password. A password changed here and not there turns
// every request of that user into a 401.
const QByteArray kAlice = "Basic " + QByteArray("alice:alice's secret").toBase64();
const QByteArray kBob = "Basic " + QByteArray("bob:bob's secret").toBase64();
// More than a page of uploads, so that a second page has one.
constexpr int kUploads = 21;
// Has to equal the number of uploads the host puts on one page. With 21 uploads the first page
// holds 20 and the second 21 - 20 = 1.
constexpr int kPageSize = 20;
// Each try of a state that hosts reach within seconds: at most this many, a tenth of a second apart.
constexpr int kTries = 100;

// Makes the password part of a line in the host's users file. The $6$ prefix selects SHA-512
// crypt, and the salt is fixed, so the same password gives the same hash in each run.
QByteArray hashOf(const QByteArray& password)
{
    // crypt_r wants its work area zeroed before the first call. Its result points into that area,
    // so the return has to copy it into the QByteArray before data goes out of scope.
    crypt_data data{};
    return crypt_r(password.constData(), "$6$accounttest$", &data);
}

// One answer of the host. Status 0 means that no HTTP answer came: curl did not start, did not end
// in time, or reported 000. A body that is no JSON gives an empty object, so chained value() calls
// yield empty strings, zeros and empty arrays instead of failing.
struct Reply {
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Runs one request to its end and splits curl's output into body and status. An HTTP error such as
// 404 is a normal reply here, since the status is read from the output and not from curl's exit
// code.
Reply curl(const QStringList& arguments)
{
    // The write-out text adds a line break and the status after the body, and --noproxy * keeps a
    // proxy set in the environment out of the way. curl gives up after 30 seconds, well within the
    // 60 seconds waited for the process.
    QProcess process;
    process.start(u"curl"_s, QStringList{u"--silent"_s, u"--noproxy"_s, u"*"_s, u"--max-time"_s, u"30"_s,
                                         u"--write-out"_s, u"\n%{http_code}"_s}
                                 + arguments);
    if (!process.waitForStarted() || !waitForEnd(process, 60'000))
        return {};
    const QByteArray out = process.readAllStandardOutput();
    // Only the last line break separates body and status, so a body may have line breaks of its
    // own: {"code":200} arrives as {"code":200}, a line break and 200.
    const qsizetype end = out.lastIndexOf('\n');
    return {out.mid(end + 1).toInt(), out.left(end)};
}

// Gives the curl arguments for a login. An empty value gives no arguments at all, which is how the
// tests send a request without a login.
QStringList withLogin(const QByteArray& authorization)
{
    if (authorization.isEmpty())
        return {};
    return {u"--header"_s, u"Authorization: "_s + QString::fromLatin1(authorization)};
}
} // namespace

// Runs a real host process for each test and talks to it over HTTP with curl. init() starts a
// fresh host on an empty folder before each test function and each data row, and cleanup() takes
// both away, so counts of uploads, failed logins and tokens start from nothing every time. Only
// the Ceph cluster is shared between tests; each S3 row gets a prefix of its own in it.
class TestHostAccount : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void aUsersUploadsAreListedNewestFirstByPage_data() { stores(); }
    void aUsersUploadsAreListedNewestFirstByPage();
    void pagesOutOfRangeAreClearAnswers_data();
    void pagesOutOfRangeAreClearAnswers();
    void theOwnerDeletesWithoutTheSecret_data() { stores(); }
    void theOwnerDeletesWithoutTheSecret();
    void othersCannotDeleteIt_data();
    void othersCannotDeleteIt();
    void aSessionIsItsUsersUntilLogout_data() { stores(); }
    void aSessionIsItsUsersUntilLogout();
    void refusedLoginsStartNoSession_data();
    void refusedLoginsStartNoSession();
    void wrongPasswordsCountAgainstTheLimit();
    void anExpiredSessionIsRefused();
    void aSessionCookieIsSecureOnHttps();
    void tokensAreMadeListedAndRevoked();

private:
    void stores();
    Reply upload(const QByteArray& authorization);
    Reply uploads(const QByteArray& authorization, const QString& query = {});
    Reply removeOwned(const QString& link, const QByteArray& authorization, const QStringList& more = {});
    // POST /login with the password: the reply, headers included, and the session's cookie value.
    Reply login(const QByteArray& authorization, const QStringList& more, QString* session = nullptr);
    // Asks for who is logged in until the status comes, within kTries.
    bool accountGets(const QString& session, int status);

    // Stays null where Ceph's tools are not installed, and init() then skips the S3 rows. Members
    // are destroyed in reverse order, so the host goes before its folder, and the folder before
    // the cluster.
    std::unique_ptr<CephS3> m_ceph;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<HostProcess> m_host;
    // Counts the S3 runs and is not reset between tests: the prefixes become account-1/,
    // account-2/ and so on, so that no row sees the uploads of an earlier one.
    int m_run = 0;
};

// A skip here skips the whole test program, as every test needs curl. Missing Ceph tools skip only
// the S3 rows, later in init(), while a cluster that has its tools and does not come up is a
// failure.
void TestHostAccount::initTestCase()
{
    if (QStandardPaths::findExecutable(u"curl"_s).isEmpty())
        QSKIP("needs curl");
    if (CephS3::missingTool().isEmpty()) {
        m_ceph = std::make_unique<CephS3>();
        QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
    }
}

// The rows for tests that run once on each store. init() picks the store by the row's name, so a
// name for an S3 row has to start with S3; otherwise the row would run on the local folder.
void TestHostAccount::stores()
{
    QTest::addColumn<bool>("s3");
    QTest::newRow("LocalStore") << false;
    QTest::newRow("S3Store on Ceph RGW") << true;
}

void TestHostAccount::init()
{
    // The tag is null in a test without data rows, which then runs on the local folder. So do rows
    // that are named after something else, such as "negative".
    const bool s3 = QTest::currentDataTag() && QByteArray(QTest::currentDataTag()).startsWith("S3");
    if (s3 && !m_ceph)
        QSKIP("needs Ceph: apt-get install ceph-mon ceph-osd radosgw ceph-common");
    m_folder = std::make_unique<QTemporaryDir>();
    QFile users(m_folder->filePath(u"users"_s));
    QVERIFY(users.open(QIODevice::WriteOnly));
    // One line for each user: the name, a colon and the crypt hash.
    users.write("alice:" + hashOf("alice's secret") + "\nbob:" + hashOf("bob's secret") + "\n");
    // Closing writes out what is still buffered, so the host finds both users when it starts.
    users.close();
    QStringList options{u"--users"_s, users.fileName()};
    if (s3)
        options += m_ceph->hostOptions(m_ceph->runPrefix() + u"account-%1/"_s.arg(++m_run));
    m_host = std::make_unique<HostProcess>(m_folder->filePath(u"data"_s));
    QVERIFY(m_host->start(options));
}

void TestHostAccount::cleanup()
{
    // The host goes first, while the folder it works in still exists.
    m_host.reset();
    m_folder.reset();
}

// Sends the test image as a form field; --form makes it a POST by itself. The image is the same
// each time, so several uploads share their bytes and differ only in their claims.
Reply TestHostAccount::upload(const QByteArray& authorization)
{
    return curl(QStringList{u"--form"_s, u"Filedata=@"_s + QStringLiteral(BRENVAST_TEST_IMAGE)}
                + withLogin(authorization) + QStringList{m_host->base() + u"/api/image.ali"_s});
}

Reply TestHostAccount::uploads(const QByteArray& authorization, const QString& query)
{
    return curl(withLogin(authorization) + QStringList{m_host->base() + u"/api/account/uploads"_s + query});
}

// The arguments in more come after the POST on purpose: curl takes the last --request it is given,
// so a row that passes --request GET turns this into a GET.
Reply TestHostAccount::removeOwned(const QString& link, const QByteArray& authorization, const QStringList& more)
{
    return curl(QStringList{u"--request"_s, u"POST"_s} + withLogin(authorization) + more + QStringList{link});
}

void TestHostAccount::aUsersUploadsAreListedNewestFirstByPage()
{
    // The same bytes each time: each upload is a claim of its own, and each is listed.
    QStringList made;
    for (int n = 0; n < kUploads; ++n) {
        const Reply reply = upload(kAlice);
        QCOMPARE(reply.status, 200);
        // Cuts the claim out of the delete link: the last part of the path, without what follows a
        // #. A link ending in /abc#xyz gives abc, which is what the listing shows as claim.
        made << reply.json().value(u"delete"_s).toString().section(u'/', -1).section(u'#', 0, 0);
    }
    // Neither of these may show up in Alice's list: one is another user's, the other is refused,
    // as this host has users and the request names none.
    QCOMPARE(upload(kBob).status, 200);
    QCOMPARE(upload({}).status, 401);

    QStringList listed;
    // Starts at the largest value so that the first item passes, and is kept from page to page, so
    // the order is also checked where one page ends and the next begins.
    qint64 previous = std::numeric_limits<qint64>::max();
    // Pages count from 0, and no query means page 0. The three requests bring 20 uploads, 1 and
    // none.
    for (const QString& page : {u""_s, u"?page=1"_s, u"?page=2"_s}) {
        const Reply reply = uploads(kAlice, page);
        QCOMPARE(reply.status, 200);
        for (const QJsonValue& item : reply.json().value(u"uploads"_s).toArray()) {
            const QJsonObject upload = item.toObject();
            QVERIFY(upload.value(u"link"_s).toString().startsWith(m_host->base() + u"/i/"_s));
            QVERIFY(upload.value(u"thumb"_s).toString().startsWith(m_host->base() + u"/thumb/"_s));
            // Equal times are allowed, as two uploads can be made within the same tick of the
            // host's clock.
            QVERIFY(upload.value(u"made"_s).toInteger() <= previous);
            previous = upload.value(u"made"_s).toInteger();
            listed << upload.value(u"claim"_s).toString();
        }
    }
    QCOMPARE(uploads(kAlice).json().value(u"uploads"_s).toArray().size(), kPageSize);
    QCOMPARE(uploads(kAlice, u"?page=1"_s).json().value(u"uploads"_s).toArray().size(), kUploads - kPageSize);
    // The order was checked by time above, and made runs the other way, oldest first. Sorting both
    // compares just the claims, and an upload that is missing, listed twice or someone else's
    // makes the lists differ.
    listed.sort();
    made.sort();
    QCOMPARE(listed, made);
    QCOMPARE(uploads(kBob).json().value(u"uploads"_s).toArray().size(), 1);
}

// A page number that is valid but has no uploads is an empty list with 200; one that cannot be
// used is a 400. The count is compared only in rows with 200.
void TestHostAccount::pagesOutOfRangeAreClearAnswers_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("count");
    QTest::newRow("past the last page") << u"?page=7"_s << 200 << 0;
    // Eleven digits still fit a 64-bit number but not a 32-bit one; the 24 digits of the next row
    // fit neither. Both have to end as a 400 and not wrap round to some other page.
    QTest::newRow("past the pages kept") << u"?page=99999999999"_s << 400 << 0;
    QTest::newRow("past any number") << u"?page=999999999999999999999999"_s << 400 << 0;
    QTest::newRow("negative") << u"?page=-1"_s << 400 << 0;
    QTest::newRow("not a number") << u"?page=two"_s << 400 << 0;
    QTest::newRow("the first") << u"?page=0"_s << 200 << 1;
}

void TestHostAccount::pagesOutOfRangeAreClearAnswers()
{
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(int, count);
    QCOMPARE(upload(kAlice).status, 200);
    const Reply reply = uploads(kAlice, query);
    QCOMPARE(reply.status, status);
    // The JSON body repeats the HTTP status as its code, for errors too.
    QCOMPARE(reply.json().value(u"code"_s).toInt(), status);
    if (status == 200)
        QCOMPARE(reply.json().value(u"uploads"_s).toArray().size(), count);
    else
        QVERIFY(!reply.json().value(u"msg"_s).toString().isEmpty());
}

void TestHostAccount::theOwnerDeletesWithoutTheSecret()
{
    const Reply first = upload(kAlice);
    QCOMPARE(first.status, 200);
    QCOMPARE(upload("Basic " + QByteArray("alice:alice's secret").toBase64()).status, 200);
    // Read once and used for both deletes, so listed[1] still holds its link after the list on the
    // host has become shorter.
    const QJsonArray listed = uploads(kAlice).json().value(u"uploads"_s).toArray();
    QCOMPARE(listed.size(), 2);
    // Both uploads have the same bytes, so this one address shows whether the image is still kept,
    // whichever claim is deleted first.
    const QString image = first.json().value(u"imgurl"_s).toString();
    // Two claims on one image: the first delete keeps it for the other, the second takes it.
    const Reply one = removeOwned(listed[0].toObject().value(u"delete"_s).toString(), kAlice);
    QCOMPARE(one.status, 200);
    QCOMPARE(curl({image}).status, 200);
    QCOMPARE(uploads(kAlice).json().value(u"uploads"_s).toArray().size(), 1);
    QCOMPARE(removeOwned(listed[1].toObject().value(u"delete"_s).toString(), kAlice).status, 200);
    QCOMPARE(uploads(kAlice).json().value(u"uploads"_s).toArray().size(), 0);
    QCOMPARE(curl({image}).status, 404);
    // Gone is gone: its own secret finds nothing either.
    QCOMPARE(removeOwned(listed[1].toObject().value(u"delete"_s).toString(), kAlice).status, 404);
}

// A request without a valid login gets 401. A valid one that may not delete gets 403, be it the
// wrong user or the right user from a page of another origin. A GET finds no such address and gets
// 404, so merely following the link deletes nothing.
void TestHostAccount::othersCannotDeleteIt_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<int>("status");
    QTest::newRow("another user") << kBob << QStringList() << 403;
    QTest::newRow("no login") << QByteArray() << QStringList() << 401;
    QTest::newRow("a wrong password") << "Basic " + QByteArray("alice:guess").toBase64() << QStringList() << 401;
    QTest::newRow("another site's page") << kAlice << QStringList{u"--header"_s, u"Origin: https://elsewhere.example"_s}
                                         << 403;
    QTest::newRow("a GET") << kAlice << QStringList{u"--request"_s, u"GET"_s} << 404;
}

void TestHostAccount::othersCannotDeleteIt()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QStringList, more);
    QFETCH(int, status);
    const Reply made = upload(kAlice);
    QCOMPARE(made.status, 200);
    // The link comes from the owner's own list, so it is right in each row, and a refusal can only
    // come from the login, the origin or the method.
    const QString link =
        uploads(kAlice).json().value(u"uploads"_s).toArray()[0].toObject().value(u"delete"_s).toString();
    QCOMPARE(removeOwned(link, authorization, more).status, status);
    // The status alone would not show that nothing happened: the image must still be served and
    // the upload still be listed.
    QCOMPARE(curl({made.json().value(u"imgurl"_s).toString()}).status, 200);
    QCOMPARE(uploads(kAlice).json().value(u"uploads"_s).toArray().size(), 1);
}

// With --include the response headers stand before the body, so the cookie can be read from
// reply.body, but json() of this reply is empty. As in removeOwned(), more comes late so that it
// can replace the method.
Reply TestHostAccount::login(const QByteArray& authorization, const QStringList& more, QString* session)
{
    Reply reply = curl(QStringList{u"--include"_s, u"--request"_s, u"POST"_s} + withLogin(authorization) + more
                       + QStringList{m_host->base() + u"/login"_s});
    // Matches the header on any line and in any case, and captures the value up to the first
    // semicolon. Without such a header the session is set to an empty string, which the tests of
    // refused logins rely on.
    const QRegularExpression cookie(u"(?mi)^Set-Cookie: brenvast_session=([^;]*)(.*)$"_s);
    const auto match = cookie.match(QString::fromLatin1(reply.body));
    if (session)
        *session = match.hasMatch() ? match.captured(1) : QString();
    return reply;
}

// Returns at the first matching answer, so a state that already holds costs one request. Otherwise
// it waits 100 times 100 ms, about ten seconds plus the requests, before it reports false.
bool TestHostAccount::accountGets(const QString& session, int status)
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (curl({u"--cookie"_s, u"brenvast_session="_s + session, m_host->base() + u"/api/account"_s}).status
            == status)
            return true;
        QTest::qWait(100);
    }
    return false;
}

void TestHostAccount::aSessionIsItsUsersUntilLogout()
{
    QString session;
    // The origin is the host's own address, as a browser sends it from the host's login page.
    const Reply started = login(kAlice, {u"--header"_s, u"Origin: "_s + m_host->base()}, &session);
    QCOMPARE(started.status, 200);
    QVERIFY(session.startsWith(u"bvt_"_s));
    // Takes the rest of the cookie's line, the value and its attributes, so that words in other
    // headers do not count.
    const QString header = QString::fromLatin1(started.body).section(u"brenvast_session="_s, 1).section(u'\n', 0, 0);
    QVERIFY2(header.contains(u"HttpOnly"_s) && header.contains(u"SameSite=Strict"_s) && header.contains(u"Path=/"_s),
             qPrintable(header));
    // This host was started without an https public address. A browser may refuse or hold back a
    // Secure cookie on plain HTTP, and the login would not last.
    QVERIFY(!header.contains(u"Secure"_s));
    // From here on requests carry the cookie alone, without an Authorization header, so what they
    // may do comes from the session.
    const QStringList cookie{u"--cookie"_s, u"brenvast_session="_s + session};
    const Reply who = curl(cookie + QStringList{m_host->base() + u"/api/account"_s});
    QCOMPARE(who.status, 200);
    QCOMPARE(who.json().value(u"user"_s).toString(), u"alice"_s);
    // An upload from the page is its session's user's, as one with the password.
    QCOMPARE(curl(cookie
                  + QStringList{u"--form"_s, u"Filedata=@"_s + QStringLiteral(BRENVAST_TEST_IMAGE),
                                m_host->base() + u"/api/image.ali"_s})
                 .status,
             200);
    const Reply mine = curl(cookie + QStringList{m_host->base() + u"/api/account/uploads"_s});
    // The same single upload shows through the session and through the password: both lead to one
    // user's list.
    QCOMPARE(mine.json().value(u"uploads"_s).toArray().size(), 1);
    QCOMPARE(uploads(kAlice).json().value(u"uploads"_s).toArray().size(), 1);
    // A session is no token of the user's own making.
    QVERIFY(curl(cookie + QStringList{m_host->base() + u"/api/account/tokens"_s})
                .json()
                .value(u"tokens"_s)
                .toArray()
                .isEmpty());
    // Another site's page cannot end it.
    QCOMPARE(curl(cookie
                  + QStringList{u"--request"_s, u"POST"_s, u"--header"_s, u"Origin: https://elsewhere.example"_s,
                                m_host->base() + u"/logout"_s})
                 .status,
             403);
    // The refused logout must have left the session working.
    QCOMPARE(curl(cookie + QStringList{m_host->base() + u"/api/account"_s}).status, 200);
    const Reply ended = curl(cookie
                             + QStringList{u"--include"_s, u"--request"_s, u"POST"_s, u"--header"_s,
                                           u"Origin: "_s + m_host->base(), m_host->base() + u"/logout"_s});
    QCOMPARE(ended.status, 200);
    // An empty value with Max-Age=0 makes the browser drop its cookie. That alone would not end
    // the session, so the old value is then sent again until the host answers 401.
    QVERIFY(ended.body.contains("brenvast_session=; Max-Age=0"));
    QVERIFY(accountGets(session, 401));
}

// An unknown name and a wrong password give the same status, so it does not tell which names
// exist. A request without a password is a 400 here, where the account's other addresses answer
// 401.
void TestHostAccount::refusedLoginsStartNoSession_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<int>("status");
    QTest::newRow("a wrong password") << "Basic " + QByteArray("alice:guess").toBase64() << QStringList() << 401;
    QTest::newRow("an unknown user") << "Basic " + QByteArray("carol:guess").toBase64() << QStringList() << 401;
    QTest::newRow("no password") << QByteArray() << QStringList() << 400;
    // The password is right in this row, so the 403 comes from the origin alone.
    QTest::newRow("another site's page") << kAlice << QStringList{u"--header"_s, u"Origin: https://elsewhere.example"_s}
                                         << 403;
    QTest::newRow("a GET") << kAlice << QStringList{u"--request"_s, u"GET"_s} << 404;
}

void TestHostAccount::refusedLoginsStartNoSession()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QStringList, more);
    QFETCH(int, status);
    QString session;
    const Reply refused = login(authorization, more, &session);
    QCOMPARE(refused.status, status);
    QVERIFY(session.isEmpty());
    // The page asks for the password itself: no browser dialog.
    QVERIFY(!refused.body.toLower().contains("www-authenticate"));
}

// The failures are counted by the host that init() has just started, so the count begins at zero.
// Five wrong passwords still get 401 and the sixth login gets 429; the loop has to follow if the
// host's limit changes.
void TestHostAccount::wrongPasswordsCountAgainstTheLimit()
{
    const QByteArray wrong = "Basic " + QByteArray("alice:guess").toBase64();
    for (int n = 0; n < 5; ++n)
        QCOMPARE(login(wrong, {}).status, 401);
    // Counted as an upload's would be: the client is locked out, the right password too, and uploads as well.
    QCOMPARE(login(kAlice, {}).status, 429);
    // Logins and uploads share one count, so a lockout earned at /login holds for uploads too.
    QCOMPARE(upload(kAlice).status, 429);
}

void TestHostAccount::anExpiredSessionIsRefused()
{
    QString session;
    QCOMPARE(login(kAlice, {}, &session).status, 200);
    // Shows that the session works before it is changed, so that the 401 at the end can only come
    // from the expiry.
    QVERIFY(accountGets(session, 200));
    // Its expiry moved into the past, as time would.
    LocalStore store(m_folder->filePath(u"data"_s).toStdString(), LocalStore::Unlocked{});
    // The record is filed under the hash of the session's value, not the value itself, in the same
    // place as tokens.
    const std::string key = "tokens/" + Tokens::hashOf(session.toStdString());
    // std::get throws if the store answered with an error, which fails the test; an empty optional
    // means that there is no such record.
    auto record = std::get<std::optional<std::string>>(store.records().get(key));
    QVERIFY(record);
    QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(*record)).object();
    QVERIFY(json.value(u"expires"_s).toDouble() > double(Tokens::now()));
    // Only the expiry changes, to just before now, and the other fields are written back as they
    // were. The check above makes sure that it lay in the future until then.
    json.insert(u"expires"_s, double(Tokens::now() - 1));
    QVERIFY(
        std::get<bool>(store.records().put(key, QJsonDocument(json).toJson().toStdString(), Records::Write::Always)));
    // Asked repeatedly, since the running host need not notice a record changed behind its back at
    // once.
    QVERIFY(accountGets(session, 401));
}

void TestHostAccount::aSessionCookieIsSecureOnHttps()
{
    // Replaces the host that init() started, on the same folder and users. The assignment destroys
    // the old one before start() is called on the new one.
    m_host = std::make_unique<HostProcess>(m_folder->filePath(u"data"_s));
    QVERIFY(m_host->start(
        {u"--users"_s, m_folder->filePath(u"users"_s), u"--public-url"_s, u"https://img.example.test"_s}));
    // The request goes to the local address, while the origin has to be the public one. The public
    // name is never looked up; it only tells the host how browsers reach it.
    const Reply started = curl({u"--include"_s, u"--request"_s, u"POST"_s, u"--header"_s,
                                u"Authorization: "_s + QString::fromLatin1(kAlice), u"--header"_s,
                                u"Origin: https://img.example.test"_s, m_host->base() + u"/login"_s});
    QCOMPARE(started.status, 200);
    QVERIFY(started.body.contains("; Secure"));
}

void TestHostAccount::tokensAreMadeListedAndRevoked()
{
    const Reply made =
        curl(withLogin(kAlice)
             + QStringList{u"--request"_s, u"POST"_s, m_host->base() + u"/api/account/tokens?name=laptop"_s});
    QCOMPARE(made.status, 200);
    // Taken from the answer that made the token, as the list read below must not contain it.
    const QString token = made.json().value(u"token"_s).toString();
    QVERIFY(token.startsWith(u"bvt_"_s));
    QCOMPARE(upload("Bearer " + token.toLatin1()).status, 200);
    const QJsonArray listed = curl(withLogin(kAlice) + QStringList{m_host->base() + u"/api/account/tokens"_s})
                                  .json()
                                  .value(u"tokens"_s)
                                  .toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].toObject().value(u"name"_s).toString(), u"laptop"_s);
    QVERIFY(!QJsonDocument(listed).toJson().contains(token.toLatin1()));
    // Revoking goes by the id from the list, so a user can revoke a token whose value is lost.
    const QString revoke =
        m_host->base() + u"/api/account/tokens/"_s + listed[0].toObject().value(u"id"_s).toString() + u"/revoke"_s;
    // Another user's revoke finds nothing of theirs.
    QCOMPARE(curl(withLogin(kBob) + QStringList{u"--request"_s, u"POST"_s, revoke}).status, 404);
    // The other user's attempt must have left the token working.
    QCOMPARE(upload("Bearer " + token.toLatin1()).status, 200);
    QCOMPARE(curl(withLogin(kAlice) + QStringList{u"--request"_s, u"POST"_s, revoke}).status, 200);
    // A revoked token may be accepted for a moment longer, so this tries until the first 401. Each
    // try that is still accepted makes one more upload for Alice, so her uploads cannot be counted
    // after this.
    bool refused = false;
    for (int attempt = 0; attempt < kTries && !refused; ++attempt) {
        refused = upload("Bearer " + token.toLatin1()).status == 401;
        if (!refused)
            QTest::qWait(100);
    }
    QVERIFY(refused);
    // PicGo's settings carry a token of their own.
    const Reply picgo =
        curl(withLogin(kAlice) + QStringList{u"--request"_s, u"POST"_s, m_host->base() + u"/api/account/picgo"_s});
    QCOMPARE(picgo.status, 200);
    // The field name has to be the one that upload() uses, or PicGo's uploads would not be found
    // in the form.
    QCOMPARE(picgo.json().value(u"paramName"_s).toString(), u"Filedata"_s);
    // The header setting has to be a string: toString() of a JSON object is empty and would fail
    // here.
    QVERIFY(picgo.json().value(u"customHeader"_s).toString().contains(u"Bearer bvt_"_s));
}

// Runs with a QCoreApplication, so no display is needed while QTest::qWait() still has an event
// loop. The moc file is included below because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestHostAccount)
#include "tst_host_account.moc"
