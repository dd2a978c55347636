// Tokens against the real host, on a local folder and on S3 (Ceph RGW): a token added with `brenvast-host token` logs
// its user in until it expires or is revoked, on every host of the store within seconds; a wrong one is a failed
// login; the ShareX file holds one token of its own; a ShareX file and a PicGo configuration replayed as those
// programs send them upload with it.
#include "CephS3.h"
#include "HostProcess.h"
#include "ProcessEnd.h"
#include "access/Tokens.h"
#include "s3/S3Store.h"
#include "store/LocalStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <crypt.h>
#include <curl/curl.h>

using namespace Qt::StringLiterals;

namespace {
// Shared by the users file that init() writes and the Basic logins of the tests, so both sides use
// the same bytes.
const QByteArray kPassword = "alice's secret";
// Each try of a state that other hosts reach within seconds: at most this many, a tenth of a second apart.
constexpr int kTries = 100;

// The $6$ prefix selects SHA-512 crypt, and the fixed salt gives the same line for the same
// password in each run. crypt_r returns a pointer into data, so the conversion to QByteArray has
// to copy the text before data goes out of scope.
QByteArray hashOf(const QByteArray& password)
{
    // crypt_r needs its working area zeroed before the first call, which the braces do.
    crypt_data data{};
    return crypt_r(password.constData(), "$6$tokenstest$", &data);
}

// What curl() got back. A status of 0 means that no HTTP answer arrived: curl did not start, did
// not end in time, or reported 000. No test expects 0, so such a failure fails its comparison.
struct Reply {
    int status = 0;
    QByteArray body;
    // A body that is not a JSON object gives an empty object, so a lookup in it yields an empty
    // string and not a crash.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One request with curl: extra arguments (headers, form fields), the URL last.
Reply curl(const QStringList& arguments)
{
    QProcess process;
    // --noproxy * keeps a proxy from the environment out of the way of requests to the local host.
    // curl's own limit of 30 s is below the 60 s waited for the process, so a stuck request
    // normally ends in curl first. The status is written after the body, on a line of its own.
    process.start(u"curl"_s, QStringList{u"--silent"_s, u"--noproxy"_s, u"*"_s, u"--max-time"_s, u"30"_s,
                                         u"--write-out"_s, u"\n%{http_code}"_s}
                                 + arguments);
    if (!process.waitForStarted() || !waitForEnd(process, 60'000))
        return {};
    const QByteArray out = process.readAllStandardOutput();
    // Only the last line break is the separator, since the body may hold others. For the output
    // "a\nb\n200" end is 3: the body is "a\nb" and the status 200.
    const qsizetype end = out.lastIndexOf('\n');
    return {out.mid(end + 1).toInt(), out.left(end)};
}
} // namespace

// Each test row gets a new folder, users file, store prefix and running host from init(), and
// cleanup() drops them. The tests drive the host over HTTP through upload() and curl(), and change
// its tokens from outside through token(), a separate process on the same store. A change
// therefore reaches the host only through the store, which is why many checks poll instead of
// comparing once.
class TestHostTokens : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test calls the function with the _data suffix first and then runs the test once for each
    // row that stores() adds.
    void aTokenLogsItsUserInUntilItIsRevoked_data() { stores(); }
    void aTokenLogsItsUserInUntilItIsRevoked();
    void anExpiredTokenIsRefused_data() { stores(); }
    void anExpiredTokenIsRefused();
    void wrongTokensAreFailedLogins_data() { stores(); }
    void wrongTokensAreFailedLogins();
    // Without a _data function this runs once with no data tag, which init() takes as S3: the two
    // hosts need a store they can share.
    void aRevokeOnOneHostIsSeenByAnother();
    void theShareXFileHoldsOneTokenOfItsOwn_data() { stores(); }
    void theShareXFileHoldsOneTokenOfItsOwn();
    void aPicGoConfigurationUploadsWithAToken_data() { stores(); }
    void aPicGoConfigurationUploadsWithAToken();

private:
    void stores();
    QStringList storeOptions() const;
    bool startHost(HostProcess& host);
    // `brenvast-host token ARGS` on the test's store: its exit code, and what it printed.
    int token(const QStringList& arguments, QByteArray* out = nullptr);
    QString addToken(const QString& user, const QStringList& more = {});
    Reply upload(const QString& base, const QByteArray& authorization);
    // Tries an upload until it gets the status, within kTries.
    bool uploadGets(const QString& base, const QByteArray& authorization, int status);
    std::unique_ptr<Store> openStore();

    // Stays null when a Ceph tool is missing. The S3 runs are then skipped in init(), and the
    // local ones still work.
    std::unique_ptr<CephS3> m_ceph;
    // Declared before m_host, so that even without cleanup() the host is destroyed before the
    // folder it works in.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<HostProcess> m_host;
    QString m_users;
    QString m_prefix;
    bool m_s3 = false;
    // Counts the calls of init(), to give each row its own prefix in the one bucket: tokens-1/,
    // tokens-2/ and so on. Tokens of an earlier row thus never show up in a later list.
    int m_run = 0;
};

void TestHostTokens::initTestCase()
{
    // libcurl's global setup belongs before any other use of the library in the process, so it
    // runs once, ahead of all tests.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A skip here skips the whole test class, as each test sends its requests with the curl
    // program.
    if (QStandardPaths::findExecutable(u"curl"_s).isEmpty())
        QSKIP("needs curl");
    if (CephS3::missingTool().isEmpty()) {
        m_ceph = std::make_unique<CephS3>();
        QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
    }
}

// The row names matter: init() picks the store by whether the name starts with "S3", so a renamed
// row could run on the wrong store.
void TestHostTokens::stores()
{
    QTest::addColumn<bool>("s3");
    QTest::newRow("LocalStore") << false;
    QTest::newRow("S3Store on Ceph RGW") << true;
}

// Order matters here: the folder comes first, then the users file in it, and the host last, as it
// is started with the path of that file.
void TestHostTokens::init()
{
    // currentDataTag() is null for a test without rows, and such a test runs on S3.
    m_s3 = QTest::currentDataTag() ? QByteArray(QTest::currentDataTag()).startsWith("S3") : true;
    if (m_s3 && !m_ceph)
        QSKIP("needs Ceph: apt-get install ceph-mon ceph-osd radosgw ceph-common");
    m_folder = std::make_unique<QTemporaryDir>();
    m_prefix = (m_ceph ? m_ceph->runPrefix() : QString()) + u"tokens-%1/"_s.arg(++m_run);
    m_users = m_folder->filePath(u"users"_s);
    QFile users(m_users);
    QVERIFY(users.open(QIODevice::WriteOnly));
    // One "name:hash" line for each user. Closing the file right after flushes it before the host
    // reads it.
    users.write("alice:" + hashOf(kPassword) + "\nbob:" + hashOf("bob's") + "\n");
    users.close();
    m_host = std::make_unique<HostProcess>(m_folder->filePath(u"data"_s));
    QVERIFY(startHost(*m_host));
}

void TestHostTokens::cleanup()
{
    // The host goes first, so that its folder is not removed while it still runs.
    m_host.reset();
    m_folder.reset();
}

// Options for the token command, which must name the same store as the host. The data folder is
// passed in both cases, the S3 options only on top of it.
QStringList TestHostTokens::storeOptions() const
{
    QStringList options{u"--data"_s, m_folder->filePath(u"data"_s)};
    return m_s3 ? options + m_ceph->hostOptions(m_prefix) : options;
}

// No --data here: the folder is the one given to the HostProcess constructor. Two hosts with
// different folders still share the bucket, prefix and users file.
bool TestHostTokens::startHost(HostProcess& host)
{
    QStringList options{u"--users"_s, m_users};
    if (m_s3)
        options += m_ceph->hostOptions(m_prefix);
    return host.start(options);
}

int TestHostTokens::token(const QStringList& arguments, QByteArray* out)
{
    QProcess command;
    command.start(QStringLiteral(BRENVAST_HOST_BINARY), QStringList{u"token"_s} + arguments + storeOptions());
    // -1 stands for a command that did not start or end, apart from the 0 and 1 that the tests
    // expect of it. In that case out keeps its old content.
    if (!command.waitForStarted() || !waitForEnd(command, 60'000))
        return -1;
    if (out)
        *out = command.readAllStandardOutput();
    return command.exitCode();
}

// Returns the token as printed, without the line end, or an empty string if the command failed.
// The users file is passed because add checks the name against it.
QString TestHostTokens::addToken(const QString& user, const QStringList& more)
{
    QByteArray out;
    if (token(QStringList{u"add"_s, user, u"--users"_s, m_users} + more, &out) != 0)
        return {};
    return QString::fromLatin1(out.trimmed());
}

Reply TestHostTokens::upload(const QString& base, const QByteArray& authorization)
{
    // --form makes curl send a multipart POST, and the @ makes it read the field's content from
    // the file.
    QStringList arguments{u"--form"_s, u"Filedata=@"_s + QStringLiteral(BRENVAST_TEST_IMAGE)};
    // An empty authorization leaves the header out altogether, which is how the tests send an
    // anonymous upload.
    if (!authorization.isEmpty())
        arguments << u"--header"_s << u"Authorization: "_s + QString::fromLatin1(authorization);
    return curl(arguments << base + u"/api/image.ali"_s);
}

// Each attempt is a real upload. The loop ends at the first match, so waiting for a 401 adds at
// most one refused login to those the host counts. The pauses alone add up to about 10 s before it
// gives up.
bool TestHostTokens::uploadGets(const QString& base, const QByteArray& authorization, int status)
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (upload(base, authorization).status == status)
            return true;
        QTest::qWait(100);
    }
    return false;
}

// Opens the host's store inside the test process, to change a record behind the host's back.
// Returns null if the S3 keys can't be loaded or the connection fails.
std::unique_ptr<Store> TestHostTokens::openStore()
{
    // The host is running on this same folder at that moment, hence Unlocked.
    if (!m_s3)
        return std::make_unique<LocalStore>(m_folder->filePath(u"data"_s).toStdString(), LocalStore::Unlocked{});
    S3Config config;
    config.endpoint = m_ceph->endpoint().toStdString();
    config.bucket = m_ceph->bucket().toStdString();
    config.prefix = m_prefix.toStdString();
    config.keysFile = m_ceph->keysFile().toStdString();
    // A result that tests true is an error. The keys are read from config.keysFile, so that has to
    // be set before the call.
    if (loadS3Keys(config))
        return nullptr;
    auto connected = S3Store::connect(std::move(config), m_folder->filePath(u"work"_s).toStdString());
    // connect() returns a variant, and get_if gives null when it holds something other than a
    // store.
    auto* store = std::get_if<std::unique_ptr<S3Store>>(&connected);
    return store ? std::move(*store) : nullptr;
}

void TestHostTokens::aTokenLogsItsUserInUntilItIsRevoked()
{
    const QString base = m_host->base();
    // Refused without a login, so the 200 further down is due to the token.
    QCOMPARE(upload(base, {}).status, 401);
    const QString made = addToken(u"alice"_s, {u"--name"_s, u"laptop"_s, u"--expires"_s, u"30"_s});
    // The match covers the whole output: the four characters "bvt_" and 43 more. Anything else
    // printed beside the token would fail here and not end up in a header.
    QVERIFY2(QRegularExpression(u"^bvt_[A-Za-z0-9_-]{43}$"_s).match(made).hasMatch(), qPrintable(made));
    const QByteArray bearer = "Bearer " + made.toLatin1();
    const Reply uploaded = upload(base, bearer);
    QCOMPARE(uploaded.status, 200);
    // Fetched without an Authorization header: the link of an upload is public.
    QCOMPARE(curl({uploaded.json().value(u"imgurl").toString()}).status, 200);
    QCOMPARE(upload(base, "bearer  " + made.toLatin1() + " ").status, 200); // the scheme in any case

    // Only users of the password file; the list names the token but never shows it.
    QCOMPARE(token({u"add"_s, u"mallory"_s, u"--users"_s, m_users}), 1);
    QByteArray listed;
    QCOMPARE(token({u"list"_s, u"alice"_s}, &listed), 0);
    // mid(4, 20) takes 20 characters after "bvt_", so a list that showed a shortened token would
    // be noticed too.
    QVERIFY(!listed.contains(made.toLatin1()) && !listed.contains(made.toLatin1().mid(4, 20)));
    const QList<QByteArray> lines = listed.trimmed().split('\n');
    // A heading and one token. For bob, who has none, the heading alone is left, hence the 1
    // below.
    QCOMPARE(lines.size(), 2);
    // simplified() folds the padding between columns into single spaces. The first field is then
    // the id, the second the user and the last the name, which works because "laptop" has no
    // space.
    const QList<QByteArray> row = lines[1].simplified().split(' ');
    QCOMPARE(row.value(1), QByteArray("alice"));
    QCOMPARE(row.last(), QByteArray("laptop"));
    QCOMPARE(token({u"list"_s, u"bob"_s}, &listed), 0);
    QCOMPARE(listed.trimmed().split('\n').size(), 1);
    // Its use is written in the background, within seconds.
    bool used = false;
    for (int attempt = 0; attempt < kTries && !used; ++attempt, QTest::qWait(100))
        used = token({u"list"_s, u"alice"_s}, &listed) == 0 && !listed.trimmed().split('\n').value(1).contains("never");
    QVERIFY2(used, listed.constData());

    // revoke takes the id from the list, not the token itself.
    QCOMPARE(token({u"revoke"_s, QString::fromLatin1(row.value(0))}), 0);
    // Polled, as the host may go on accepting the token for a short while after the command has
    // ended.
    QVERIFY(uploadGets(base, bearer, 401));
    QCOMPARE(upload(base, bearer).json().value(u"msg").toString(), u"令牌无效、已过期或已被撤销"_s);
    QCOMPARE(token({u"revoke"_s, QString::fromLatin1(row.value(0))}), 1); // gone already
    // The password still works.
    QCOMPARE(upload(base, "Basic " + ("alice:" + kPassword).toBase64()).status, 200);
}

void TestHostTokens::anExpiredTokenIsRefused()
{
    const QString made = addToken(u"alice"_s, {u"--expires"_s, u"1"_s});
    QVERIFY(!made.isEmpty());
    // Accepted first, so the later 401 comes from the changed expiry and not from a bad token.
    QCOMPARE(upload(m_host->base(), "Bearer " + made.toLatin1()).status, 200);
    // Its expiry moved into the past, as time would.
    const std::unique_ptr<Store> store = openStore();
    QVERIFY(store);
    // Records are kept under the token's hash, so the key has to be worked out from the token that
    // add printed.
    const std::string key = "tokens/" + Tokens::hashOf(made.toStdString());
    // std::get throws if the lookup itself failed, while a missing record gives an empty optional,
    // checked next.
    auto record = std::get<std::optional<std::string>>(store->records().get(key));
    QVERIFY(record);
    QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(*record)).object();
    // Only this field changes and the rest of the record is written back as it was. The value is a
    // double because JSON numbers are.
    json.insert(u"expires"_s, double(Tokens::now() - 1));
    QCOMPARE(
        std::get<bool>(store->records().put(key, QJsonDocument(json).toJson().toStdString(), Records::Write::Always)),
        true);
    QVERIFY(uploadGets(m_host->base(), "Bearer " + made.toLatin1(), 401));
    QByteArray listed;
    // Without a user, list covers all of them, and an expired token is still in it, marked as
    // such.
    QCOMPARE(token({u"list"_s}, &listed), 0);
    QVERIFY(listed.contains("expired"));
}

void TestHostTokens::wrongTokensAreFailedLogins()
{
    const QString made = addToken(u"alice"_s);
    QVERIFY(!made.isEmpty());
    // Malformed, cut short, one character changed, and another's well-formed guess.
    QString changed = made;
    // Index 10 is past the four-character prefix and the length stays the same, so the result is
    // still well-formed. The choice between A and B makes sure that it differs, even if an A was
    // there.
    changed[10] = changed[10] == u'A' ? u'B' : u'A';
    const QList<QByteArray> wrong{"Bearer nonsense", "Bearer " + made.left(30).toLatin1(),
                                  "Bearer " + changed.toLatin1(), "Bearer bvt_" + QByteArray(43, 'x'),
                                  "Bearer " + made.toLatin1() + "x"};
    // These five guesses use up the failures a client is allowed: each still gets 401, and the
    // next request gets 429. The new host and store of each row make the count start at zero.
    for (const QByteArray& guess : wrong)
        QCOMPARE(upload(m_host->base(), guess).status, 401);
    // Past the limit the client is turned away unchecked, right token or not.
    const Reply locked = upload(m_host->base(), "Bearer " + made.toLatin1());
    QCOMPARE(locked.status, 429);
    QVERIFY(!m_host->output().contains(made.toLatin1())); // a token never reaches the log
}

void TestHostTokens::aRevokeOnOneHostIsSeenByAnother()
{
    // Two hosts on one bucket.
    HostProcess second(m_folder->filePath(u"second"_s));
    QVERIFY(startHost(second));
    const QString made = addToken(u"alice"_s);
    const QByteArray bearer = "Bearer " + made.toLatin1();
    QCOMPARE(upload(m_host->base(), bearer).status, 200);
    // Both hosts accept the token before it is revoked, so each has to give up one that it has
    // already let in.
    QCOMPARE(upload(second.base(), bearer).status, 200);
    QByteArray listed;
    QCOMPARE(token({u"list"_s}, &listed), 0);
    const QByteArray id = listed.trimmed().split('\n').value(1).split(' ').value(0);
    QCOMPARE(token({u"revoke"_s, QString::fromLatin1(id)}), 0);
    QVERIFY(uploadGets(m_host->base(), bearer, 401));
    QVERIFY(uploadGets(second.base(), bearer, 401));
}

void TestHostTokens::theShareXFileHoldsOneTokenOfItsOwn()
{
    const QString base = m_host->base();
    const QByteArray login = "Basic " + ("alice:" + kPassword).toBase64();
    // Anything but a 200 with a JSON object gives an empty object, so one isEmpty() check covers
    // both failures.
    const auto download = [&] {
        const Reply file =
            curl({u"--header"_s, u"Authorization: "_s + QString::fromLatin1(login), base + u"/client/brenvast.sxcu"_s});
        return file.status == 200 ? QJsonDocument::fromJson(file.body).object() : QJsonObject();
    };
    // The request ShareX builds from the file: its method, URL, file field, arguments and headers.
    const auto replay = [&](const QJsonObject& file) {
        // --form is used for the file, as it needs the @. The other fields go through
        // --form-string, which sends a value as it is even if it starts with @ or <.
        QStringList arguments{u"--request"_s, file.value(u"RequestMethod").toString(), u"--form"_s,
                              file.value(u"FileFormName").toString() + u"=@"_s + QStringLiteral(BRENVAST_TEST_IMAGE)};
        const QJsonObject fields = file.value(u"Arguments").toObject();
        for (auto field = fields.begin(); field != fields.end(); ++field)
            arguments << u"--form-string"_s << field.key() + u"="_s + field.value().toString();
        const QJsonObject headers = file.value(u"Headers").toObject();
        for (auto header = headers.begin(); header != headers.end(); ++header)
            arguments << u"--header"_s << header.key() + u": "_s + header.value().toString();
        return curl(arguments << file.value(u"RequestURL").toString());
    };
    const QJsonObject first = download();
    // The second download makes a new token and revokes that of the first file, as the list and
    // the 401 below show.
    const QJsonObject second = download();
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    QVERIFY(first.value(u"Headers") != second.value(u"Headers"));
    QByteArray listed;
    QCOMPARE(token({u"list"_s, u"alice"_s}, &listed), 0);
    const QList<QByteArray> lines = listed.trimmed().split('\n');
    QCOMPARE(lines.size(), 2); // one token, the second file's
    QVERIFY(lines[1].endsWith("ShareX"));

    // The first file's token was replaced in the store, and the host may take a moment to refuse
    // it.
    QVERIFY(uploadGets(base, first.value(u"Headers").toObject().value(u"Authorization").toString().toLatin1(), 401));
    const Reply uploaded = replay(second);
    QCOMPARE(uploaded.status, 200);
    // ShareX fills this in with the imgurl field of the answer, the same field that the next line
    // follows.
    QCOMPARE(first.value(u"URL").toString(), u"{json:imgurl}"_s);
    QCOMPARE(curl({uploaded.json().value(u"imgurl").toString()}).status, 200);

    QCOMPARE(token({u"revoke"_s, QString::fromLatin1(lines[1].split(' ').value(0))}), 0);
    Reply refused;
    // refused starts with status 0, so at least one request is sent. The last reply is kept for
    // the message check after the loop.
    for (int attempt = 0; attempt < kTries && refused.status != 401; ++attempt, QTest::qWait(100))
        refused = replay(second);
    QCOMPARE(refused.status, 401);
    QCOMPARE(refused.json().value(u"msg").toString(), u"令牌无效、已过期或已被撤销"_s); // {json:msg}
}

void TestHostTokens::aPicGoConfigurationUploadsWithAToken()
{
    const QString made = addToken(u"alice"_s, {u"--name"_s, u"PicGo"_s});
    // PicGo's web uploader, filled in as docs/deploy.md shows.
    const QJsonObject config{
        {u"url"_s, m_host->base() + u"/api/image.ali"_s},
        {u"paramName"_s, u"Filedata"_s},
        {u"jsonPath"_s, u"imgurl"_s},
        {u"customHeader"_s, u"{\"Authorization\":\"Bearer "_s + made + u"\"}"_s},
        {u"customBody"_s, u"{\"file\":\"multipart\"}"_s},
    };
    // The request it sends: a form with the file under paramName and customBody's fields, customHeader's headers.
    QStringList arguments{u"--form"_s,
                          config.value(u"paramName").toString() + u"=@"_s + QStringLiteral(BRENVAST_TEST_IMAGE)};
    // customBody and customHeader are JSON inside a string, so each is parsed a second time. If
    // the header text did not parse, no Authorization would be sent and the upload would get 401.
    const QJsonObject body = QJsonDocument::fromJson(config.value(u"customBody").toString().toUtf8()).object();
    for (auto field = body.begin(); field != body.end(); ++field)
        arguments << u"--form-string"_s << field.key() + u"="_s + field.value().toString();
    const QJsonObject headers = QJsonDocument::fromJson(config.value(u"customHeader").toString().toUtf8()).object();
    for (auto header = headers.begin(); header != headers.end(); ++header)
        arguments << u"--header"_s << header.key() + u": "_s + header.value().toString();
    const Reply uploaded = curl(arguments << config.value(u"url").toString());
    QCOMPARE(uploaded.status, 200);
    const QString link = uploaded.json().value(config.value(u"jsonPath").toString()).toString();
    QVERIFY2(link.startsWith(m_host->base() + u"/i/"_s), qPrintable(link));
    const Reply image = curl({link});
    QCOMPARE(image.status, 200);
    QFile original(QStringLiteral(BRENVAST_TEST_IMAGE));
    QVERIFY(original.open(QIODevice::ReadOnly));
    // The image comes back byte for byte. The comparison works for binary data because curl() cuts
    // off only the last line of the output.
    QVERIFY(image.body == original.readAll());
}

// No display is needed, only the core application whose event loop QTest::qWait uses.
QTEST_GUILESS_MAIN(TestHostTokens)
#include "tst_host_tokens.moc"
