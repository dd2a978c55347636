// brenvast-host as it runs in public, as a real process on loopback: the client named by trusted proxies, logins from
// a password file, upload rate, pixel and store limits, taking images down, health and metrics, and the real window
// against a host that wants a login.
#include "HostProcess.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "MultipartForm.h"
#include "ProcessEnd.h"
#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <crypt.h>

namespace {
using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Answer {
    int status = 0;
    QByteArray body;
    QNetworkReply* reply = nullptr; // owned by the test's manager
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString message() const { return json().value(QStringLiteral("msg")).toString(); }
};

// A PNG of this many bytes that claims the given size.
QByteArray png(quint32 width, quint32 height, int size = 300, char fill = 'p')
{
    QByteArray bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
    for (const quint32 side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += char((side >> shift) & 0xFF);
    return bytes + QByteArray(size - bytes.size(), fill);
}

// A password hash made by the system's libcrypt, as htpasswd -B or mkpasswd would.
QByteArray hashOf(const QByteArray& password, const char* scheme, unsigned long cost = 0)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(scheme, cost, nullptr, 0, salt, sizeof salt))
        qFatal("no salt for %s", scheme);
    crypt_data data{};
    return crypt_r(password.constData(), salt, &data);
}

QByteArray basic(const QByteArray& user, const QByteArray& password)
{
    return "Basic " + (user + ':' + password).toBase64();
}
} // namespace

class TestHostPublic : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void trustedProxiesNameTheClient_data();
    void trustedProxiesNameTheClient();
    void logins_data();
    void logins();
    void weakPasswordSchemesStopTheStart_data();
    void weakPasswordSchemesStopTheStart();
    void passwordFileChangesWithoutARestart();
    void repeatedFailedLoginsAreRefused();
    void failedLoginsCountPerClient_data();
    void failedLoginsCountPerClient();
    void loginChecksLeaveServingFree();
    void aFullLoginQueueAnswers503_data();
    void aFullLoginQueueAnswers503();
    void aTrustedProxyIsNotOneClient();
    void uploadRatePerClient();
    void pixelBombsAreRefused_data();
    void pixelBombsAreRefused();
    void storeSizeLimit();
    void removedImagesAreGoneAndStayGone();
    void healthFollowsTheStore();
    void metricsCountWhatHappened();
    void theWindowLogsInToTheHost_data();
    void theWindowLogsInToTheHost();
    void theWindowShowsWhyTheHostRefused();

private:
    void startHost(const QStringList& extra = {});
    Answer upload(const QByteArray& bytes, const Headers& headers = {});
    // Sends an upload without waiting for its answer.
    QNetworkReply* postUpload(const QByteArray& bytes, const Headers& headers = {});
    Answer uploadAddress(const QString& address);
    Answer get(const QString& url);
    // curl, sending from another loopback address; its status code.
    int curlStatus(const QString& from, const QStringList& arguments);
    QString writeUsers(const QByteArray& lines);

    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<HostProcess> m_host;
    QString m_base;
};

void TestHostPublic::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_files = std::make_unique<QTemporaryDir>();
}

void TestHostPublic::cleanup()
{
    m_network.clearConnectionCache();
    m_host.reset();
    m_data.reset();
    m_files.reset();
}

void TestHostPublic::startHost(const QStringList& extra)
{
    m_network.clearConnectionCache();
    m_host = std::make_unique<HostProcess>(m_data->path());
    QVERIFY2(m_host->start(extra), m_host->output().constData());
    m_base = m_host->base();
}

Answer TestHostPublic::upload(const QByteArray& bytes, const Headers& headers)
{
    QNetworkReply* reply = postUpload(bytes, headers);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("upload did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

QNetworkReply* TestHostPublic::postUpload(const QByteArray& bytes, const Headers& headers)
{
    const QString path = m_files->filePath(QStringLiteral("upload.png"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write a file to upload");
    file.close();
    MultipartForm form; // the window's own form, byte for byte
    if (form.addFile(QStringLiteral("Filedata"), path, QStringLiteral("image/png")))
        qFatal("cannot read a file to upload");
    form.addText(QStringLiteral("file"), QStringLiteral("multipart"));
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.ali")));
    request.setRawHeader("Content-Type", form.contentType());
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return m_network.post(request, form.takeBody());
}

Answer TestHostPublic::uploadAddress(const QString& address)
{
    MultipartForm form;
    form.addText(QStringLiteral("imgurl"), address);
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.jd")));
    request.setRawHeader("Content-Type", form.contentType());
    QNetworkReply* reply = m_network.post(request, form.takeBody());
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("upload did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

Answer TestHostPublic::get(const QString& url)
{
    QNetworkReply* reply = m_network.get(QNetworkRequest(QUrl(url)));
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("request did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

int TestHostPublic::curlStatus(const QString& from, const QStringList& arguments)
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        return -1;
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                           QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("--interface"), from}
                   + arguments);
    curl.waitForFinished(30'000);
    return curl.readAllStandardOutput().toInt();
}

QString TestHostPublic::writeUsers(const QByteArray& lines)
{
    const QString path = m_files->filePath(QStringLiteral("users"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(lines) != lines.size())
        qFatal("cannot write the password file");
    return path;
}

void TestHostPublic::trustedProxiesNameTheClient_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("forwardedFor");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("logged"); // the client the log names
    const QStringList allow{QStringLiteral("--allow-upload-from"), QStringLiteral("203.0.113.0/24")};
    const QStringList oneProxy = allow + QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")};
    const QStringList twoProxies =
        allow + QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32,10.0.0.0/8")};
    QTest::newRow("through the proxy, allowed")
        << oneProxy << QByteArray("203.0.113.9") << 200 << QByteArray("203.0.113.9");
    QTest::newRow("through the proxy, not allowed")
        << oneProxy << QByteArray("198.51.100.7") << 403 << QByteArray("198.51.100.7");
    QTest::newRow("spoofed left of the proxy's own entry")
        << oneProxy << QByteArray("203.0.113.9, 198.51.100.7") << 403 << QByteArray("198.51.100.7");
    QTest::newRow("through two proxies") << twoProxies << QByteArray("198.51.100.7, 203.0.113.9, 10.1.2.3") << 200
                                         << QByteArray("203.0.113.9");
    QTest::newRow("an untrusted peer's header is ignored")
        << allow << QByteArray("203.0.113.9") << 403 << QByteArray("127.0.0.1");
    QTest::newRow("not an address makes the client unknown")
        << oneProxy << QByteArray("203.0.113.9, bogus") << 403 << QByteArray("?");
    // Forms that proxies write; what still cannot be read is never the proxy's own loopback.
    const QStringList loopbackOnly{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")};
    QTest::newRow("an address with a port")
        << loopbackOnly << QByteArray("203.0.113.7:4711") << 403 << QByteArray("203.0.113.7");
    QTest::newRow("IPv6 in brackets") << loopbackOnly << QByteArray("[2001:db8::7]") << 403
                                      << QByteArray("2001:db8::7");
    QTest::newRow("IPv6 in brackets with a port")
        << loopbackOnly << QByteArray("[2001:db8::7]:4711") << 403 << QByteArray("2001:db8::7");
    QTest::newRow("unknown") << loopbackOnly << QByteArray("unknown") << 403 << QByteArray("?");
    QTest::newRow("an obfuscated name") << loopbackOnly << QByteArray("_hidden") << 403 << QByteArray("?");
    QTest::newRow("a port alone") << loopbackOnly << QByteArray("203.0.113.7:") << 403 << QByteArray("?");
    QTest::newRow("an allowed address with a port")
        << oneProxy << QByteArray("203.0.113.9:4711") << 200 << QByteArray("203.0.113.9");
}

void TestHostPublic::trustedProxiesNameTheClient()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(int, status);
    QFETCH(QByteArray, logged);
    startHost(options);

    QCOMPARE(upload(png(2, 2), {{"X-Forwarded-For", forwardedFor}}).status, status);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains(logged + " POST /api/image.ali " + QByteArray::number(status)),
                             5'000);
}

void TestHostPublic::logins_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::addRow("no credentials") << QByteArray() << 401;
    QTest::addRow("a wrong password") << basic("bcrypt", "wrong") << 401;
    QTest::addRow("an unknown user") << basic("nobody", "secret") << 401;
    QTest::addRow("bcrypt") << basic("bcrypt", "secret") << 200;
    QTest::addRow("yescrypt") << basic("yescrypt", "secret") << 200;
    QTest::addRow("SHA-512 crypt") << basic("sha512", "密码 secret") << 200;
}

void TestHostPublic::logins()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    const QString users = writeUsers("# users\nbcrypt:" + hashOf("secret", "$2b$") + "\nyescrypt:"
                                     + hashOf("secret", "$y$") + "\nsha512:" + hashOf("密码 secret", "$6$") + "\n");
    startHost({QStringLiteral("--users"), users});

    Headers headers;
    if (!authorization.isEmpty())
        headers << qMakePair(QByteArray("Authorization"), authorization);
    const Answer answer = upload(png(3, 3), headers);

    QCOMPARE(answer.status, status);
    QVERIFY(!answer.message().isEmpty() || status == 200);
    if (status == 401)
        QCOMPARE(answer.reply->rawHeader("WWW-Authenticate"),
                 QByteArray(R"(Basic realm="brenvast-host", charset="UTF-8")"));
    if (status == 200) // reading stays public
        QCOMPARE(get(answer.json().value(QStringLiteral("imgurl")).toString()).status, 200);
}

void TestHostPublic::weakPasswordSchemesStopTheStart_data()
{
    QTest::addColumn<QByteArray>("hash");
    QTest::addRow("plain text") << QByteArray("secret");
    QTest::addRow("Apache MD5") << QByteArray("$apr1$ab12cd34$0123456789abcdefghijkl");
    QTest::addRow("crypt/DES") << QByteArray("abJnggxhB/yWI");
    QTest::addRow("SHA-1") << QByteArray("{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=");
}

void TestHostPublic::weakPasswordSchemesStopTheStart()
{
    QFETCH(QByteArray, hash);
    const QString users = writeUsers("good:" + hashOf("secret", "$2b$") + "\nweak:" + hash + "\n");
    HostProcess host(m_data->path());
    QVERIFY(!host.start({QStringLiteral("--users"), users}));
    QCOMPARE(host.exitCode(), 1);
    QVERIFY2(host.output().contains(":2: the password of 'weak' uses") && host.output().contains("too weak"),
             host.output().constData());
}

void TestHostPublic::passwordFileChangesWithoutARestart()
{
    const QByteArray first = "first:" + hashOf("one", "$2b$") + "\n";
    const QString users = writeUsers(first);
    startHost({QStringLiteral("--users"), users});
    QCOMPARE(upload(png(4, 4), {{"Authorization", basic("second", "two")}}).status, 401);

    // Told with a hang-up.
    writeUsers(first + "second:" + hashOf("two", "$y$") + "\n");
    m_host->signal(SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains("hang-up: read"), 5'000);
    QCOMPARE(upload(png(4, 5), {{"Authorization", basic("second", "two")}}).status, 200);

    // Or seen by its change time alone; the first user is gone.
    QTest::qWait(1'100);
    writeUsers("third:" + hashOf("three", "$6$") + "\n");
    QTRY_COMPARE_WITH_TIMEOUT(upload(png(4, 6), {{"Authorization", basic("third", "three")}}).status, 200, 5'000);
    QCOMPARE(upload(png(4, 7), {{"Authorization", basic("first", "one")}}).status, 401);
}

void TestHostPublic::repeatedFailedLoginsAreRefused()
{
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$") + "\n")});
    for (int i = 0; i < 5; ++i)
        QCOMPARE(upload(png(5, 5), {{"Authorization", basic("ming", "guess")}}).status, 401);
    const Answer refused = upload(png(5, 5), {{"Authorization", basic("ming", "right")}});
    QCOMPARE(refused.status, 429);
    QVERIFY(refused.reply->rawHeader("Retry-After").toInt() > 0);
}

void TestHostPublic::failedLoginsCountPerClient_data()
{
    QTest::addColumn<QList<QByteArray>>("guessesFrom"); // X-Forwarded-For of each wrong guess
    QTest::addColumn<QByteArray>("then");
    QTest::addColumn<int>("status");
    QTest::newRow("one IPv4 address") << QList<QByteArray>(5, "198.51.100.7") << QByteArray("198.51.100.7") << 429;
    QTest::newRow("another IPv4 address") << QList<QByteArray>(5, "198.51.100.7") << QByteArray("198.51.100.8") << 401;
    QTest::newRow("one IPv6 /64") << QList<QByteArray>{"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4",
                                                       "2001:db8::5"}
                                  << QByteArray("2001:db8::ffff:1") << 429;
    QTest::newRow("another IPv6 /64") << QList<QByteArray>(5, "2001:db8::1") << QByteArray("2001:db8:0:1::1") << 401;
}

void TestHostPublic::failedLoginsCountPerClient()
{
    QFETCH(QList<QByteArray>, guessesFrom);
    QFETCH(QByteArray, then);
    QFETCH(int, status);
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$", 4) + "\n"),
               QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")});
    for (const QByteArray& from : guessesFrom)
        QCOMPARE(upload(png(5, 5), {{"Authorization", basic("ming", "guess")}, {"X-Forwarded-For", from}}).status, 401);
    QCOMPARE(upload(png(5, 5), {{"Authorization", basic("ming", "guess")}, {"X-Forwarded-For", then}}).status, status);
}

void TestHostPublic::loginChecksLeaveServingFree()
{
    // Each check of this cost takes a core for a second or more: on the serving threads, four of them would hold up
    // every other request until one is done.
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$", 14) + "\n")});
    std::vector<QNetworkReply*> guesses;
    for (int i = 0; i < 4; ++i)
        guesses.push_back(postUpload(png(5, 5), {{"Authorization", basic("ming", "guess " + QByteArray::number(i))}}));
    QTest::qWait(300); // the checks are under way

    QNetworkAccessManager other;
    QNetworkReply* health = other.get(QNetworkRequest(QUrl(m_base + QStringLiteral("/healthz"))));
    QTRY_VERIFY_WITH_TIMEOUT(health->isFinished(), 60'000);
    QCOMPARE(health->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QVERIFY2(std::none_of(guesses.begin(), guesses.end(), [](QNetworkReply* reply) { return reply->isFinished(); }),
             "a login check held up the serving threads");
    for (QNetworkReply* guess : guesses) {
        QTRY_VERIFY_WITH_TIMEOUT(guess->isFinished(), 60'000);
        QCOMPARE(guess->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
    }
}

void TestHostPublic::aFullLoginQueueAnswers503_data()
{
    // An unknown user costs a check as long as a known one's: the time of a refusal must not tell who exists.
    QTest::addColumn<QByteArray>("user");
    QTest::newRow("a known user") << QByteArray("ming");
    QTest::newRow("an unknown user") << QByteArray("nobody");
}

void TestHostPublic::aFullLoginQueueAnswers503()
{
    QFETCH(QByteArray, user);
    startHost({QStringLiteral("--users"),
               writeUsers("fast:" + hashOf("right", "$2b$", 4) + "\nming:" + hashOf("right", "$2b$", 13) + "\n"),
               QStringLiteral("--max-queued-logins"), QStringLiteral("1")});
    std::vector<QNetworkReply*> guesses;
    for (int i = 0; i < 5; ++i) {
        guesses.push_back(postUpload(png(5, 5), {{"Authorization", basic(user, "guess " + QByteArray::number(i))}}));
        // Paced: a check that takes no time is over before the next try comes, and never fills the queue.
        (void)QTest::qWaitFor([&] { return guesses.back()->isFinished(); }, 100);
    }
    QMap<int, int> statuses;
    for (QNetworkReply* guess : guesses) {
        QTRY_VERIFY_WITH_TIMEOUT(guess->isFinished(), 60'000);
        ++statuses[guess->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()];
        if (guess->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 503)
            QVERIFY(guess->rawHeader("Retry-After").toInt() > 0);
    }
    QVERIFY2(statuses.value(503) > 0 && statuses.value(401) > 0, qPrintable(QString::number(statuses.value(503))));
    QCOMPARE(statuses.value(401) + statuses.value(503), 5);
}

void TestHostPublic::aTrustedProxyIsNotOneClient()
{
    // Behind a proxy every connection comes from its address: a cap per address would be a cap on the whole site.
    startHost({QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")});
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 80; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, m_host->port());
        QVERIFY(held.back()->waitForConnected(5'000));
    }
    QCOMPARE(get(m_base + QStringLiteral("/healthz")).status, 200);
    QCOMPARE(std::count_if(held.begin(), held.end(),
                           [](const auto& socket) { return socket->state() == QAbstractSocket::ConnectedState; }),
             std::ptrdiff_t(80));
}

void TestHostPublic::uploadRatePerClient()
{
    startHost({QStringLiteral("--upload-rate"), QStringLiteral("3"), QStringLiteral("--rate-limit-loopback")});
    for (int i = 0; i < 3; ++i)
        QCOMPARE(upload(png(6, 6 + i)).status, 200);
    const Answer refused = upload(png(6, 9));
    QCOMPARE(refused.status, 429);
    QVERIFY(refused.reply->rawHeader("Retry-After").toInt() >= 1);
    QVERIFY2(refused.message().startsWith(QStringLiteral("上传太频繁，请 ")), qPrintable(refused.message()));
    // Another client has its own budget.
    QCOMPARE(
        curlStatus(QStringLiteral("127.0.0.2"), {QStringLiteral("-F"), QStringLiteral("Filedata=@" BRENVAST_TEST_IMAGE),
                                                 m_base + QStringLiteral("/api/image.ali")}),
        200);
}

void TestHostPublic::pixelBombsAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray tail(600, 'b');
    QTest::addRow("PNG of 100,000 x 100,000 in 1 KB") << png(100'000, 100'000, 1'000);
    QTest::addRow("GIF") << QByteArray("GIF89a\xFF\xFF\xFF\xFF", 10) + tail;
    QTest::addRow("BMP") << QByteArray("BM", 2) + QByteArray(12, '\0')
                                + QByteArray("\x28\0\0\0\x20\x4E\0\0\x20\x4E\0\0", 12) + tail;
    QTest::addRow("PSD") << QByteArray("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\x75\x30\0\0\x75\x30", 22) + tail;
    QTest::addRow("WebP") << QByteArray("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\0\0\0\0\xFF\x3F\0\xFF\x3F\0", 30) + tail;
    QTest::addRow("JPEG") << QByteArray("\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03", 12) + tail;
}

void TestHostPublic::pixelBombsAreRefused()
{
    QFETCH(QByteArray, bytes);
    startHost();
    const Answer answer = upload(bytes);
    QCOMPARE(answer.status, 422);
    QVERIFY2(answer.message().contains(QStringLiteral("像素")), qPrintable(answer.message()));
    QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());
}

void TestHostPublic::storeSizeLimit()
{
    startHost({QStringLiteral("--max-store-size"), QStringLiteral("1000")});
    QCOMPARE(upload(png(7, 7, 600, 'a')).status, 200);
    QCOMPARE(upload(png(7, 7, 600, 'a')).status, 200); // the same bytes take no more room
    const Answer full = upload(png(7, 7, 600, 'b'));
    QCOMPARE(full.status, 507);
    QVERIFY(!full.message().isEmpty());
}

void TestHostPublic::removedImagesAreGoneAndStayGone()
{
    startHost({QStringLiteral("--allow-private-fetch")});
    const QByteArray bytes = png(8, 8);
    const QString link = upload(bytes).json().value(QStringLiteral("imgurl")).toString();
    const QString id = QUrl(link).fileName().section(QLatin1Char('.'), 0, 0);

    QProcess remove; // while the host runs
    remove.start(QStringLiteral(BRENVAST_HOST_BINARY),
                 {QStringLiteral("remove"), QStringLiteral("--data"), m_data->path(), id});
    QVERIFY(waitForEnd(remove, 10'000));
    QCOMPARE(remove.exitCode(), 0);
    QCOMPARE(remove.readAllStandardOutput(), "removed " + QUrl(link).fileName().toLatin1() + "\n");

    QTRY_COMPARE_WITH_TIMEOUT(get(link).status, 410, 5'000);
    QCOMPARE(upload(bytes).status, 451);
    LoopbackServer images;
    images.enqueue(CannedReply::http(200, bytes));
    QCOMPARE(uploadAddress(images.url(QStringLiteral("/same.png")).toString()).status, 451);
    QCOMPARE(uploadAddress(link).status, 451);
    QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());

    remove.start(QStringLiteral(BRENVAST_HOST_BINARY), {QStringLiteral("remove"), QStringLiteral("--data"),
                                                        m_data->path(), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA")});
    QVERIFY(waitForEnd(remove, 10'000));
    QCOMPARE(remove.exitCode(), 1);
    QVERIFY(remove.readAllStandardError().contains("no stored image has the id AAAAAAAAAAAAAAAAAAAAAA"));
}

void TestHostPublic::healthFollowsTheStore()
{
    const QString mountPoint = m_data->path();
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=2m"), QStringLiteral("tmpfs"), mountPoint})
        != 0)
        QSKIP("mounting a tmpfs is not allowed here");
    const auto unmount = qScopeGuard([&] {
        m_host.reset();
        QProcess::execute(QStringLiteral("umount"), {mountPoint});
    });
    startHost();
    const Answer healthy = get(m_base + QStringLiteral("/healthz"));
    QCOMPARE(healthy.status, 200);
    QCOMPARE(healthy.body, QByteArray(R"({"status":"ok"})"));

    QCOMPARE(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), mountPoint}),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(get(m_base + QStringLiteral("/healthz")).status, 503, 5'000);
    QCOMPARE(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,rw"), mountPoint}),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(get(m_base + QStringLiteral("/healthz")).status, 200, 5'000);
}

void TestHostPublic::metricsCountWhatHappened()
{
    startHost({QStringLiteral("--allow-upload-from"), QStringLiteral("127.0.0.1/32"), QStringLiteral("--metrics-from"),
               QStringLiteral("127.0.0.1/32")});
    QCOMPARE(upload(png(9, 9)).status, 200);
    QCOMPARE(upload(png(9, 10)).status, 200);
    QCOMPARE(upload("<html></html>").status, 415);
    QCOMPARE(
        curlStatus(QStringLiteral("127.0.0.2"), {QStringLiteral("-F"), QStringLiteral("Filedata=@" BRENVAST_TEST_IMAGE),
                                                 m_base + QStringLiteral("/api/image.ali")}),
        403);

    const Answer metrics = get(m_base + QStringLiteral("/metrics"));
    QCOMPARE(metrics.status, 200);
    QVERIFY(metrics.reply->rawHeader("Content-Type").startsWith("text/plain; version=0.0.4"));
    const QByteArray text = metrics.body;
    for (const QByteArray& line :
         {QByteArray(R"(brenvast_requests_total{route="upload",status="200"} 2)"),
          QByteArray(R"(brenvast_requests_total{route="upload",status="415"} 1)"),
          QByteArray(R"(brenvast_upload_refusals_total{status="403"} 1)"),
          QByteArray(R"(brenvast_upload_refusals_total{status="415"} 1)"),
          QByteArray(R"(brenvast_upload_refusals_total{status="429"} 0)"),
          QByteArray("brenvast_upload_duration_seconds_count 4"), QByteArray("brenvast_fetches_running 0"),
          QByteArray("brenvast_store_errors_total 0")})
        QVERIFY2(text.contains(line + "\n"), line.constData());
    QVERIFY(text.contains("brenvast_received_bytes_total "));
    // Only for the networks named: others do not learn it is there.
    QCOMPARE(curlStatus(QStringLiteral("127.0.0.2"), {m_base + QStringLiteral("/metrics")}), 404);
}

void TestHostPublic::theWindowLogsInToTheHost_data()
{
    QTest::addColumn<QStringList>("typed"); // what the user types in each login dialog, "user:password"; "" cancels
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("tip");
    QTest::newRow("right") << QStringList{QStringLiteral("ming:密 right")} << QStringLiteral("上传完成") << QString();
    QTest::newRow("wrong, then right") << QStringList{QStringLiteral("ming:guess"), QStringLiteral("ming:密 right")}
                                       << QStringLiteral("上传完成") << QString();
    QTest::newRow("cancel") << QStringList{QString()} << QStringLiteral("上传失败") << QStringLiteral("需要登录");
}

void TestHostPublic::theWindowLogsInToTheHost()
{
    QFETCH(QStringList, typed);
    QFETCH(QString, panel);
    QFETCH(QString, tip);
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("密 right", "$2b$") + "\n")});
    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(m_base + QStringLiteral("/api/image.sogou"));
    form.show();
    form.EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    QStringList titles;
    ModalDriver driver([&](QDialog* dialog) {
        titles << dialog->windowTitle();
        auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("serverUser"));
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("serverPassword"));
        const QString answer = typed.size() > 1 ? typed.takeFirst() : typed.value(0);
        if (!user || !password || answer.isEmpty()) {
            dialog->reject();
            return;
        }
        user->setText(answer.section(QLatin1Char(':'), 0, 0));
        password->setText(answer.section(QLatin1Char(':'), 1));
        dialog->accept();
    });

    form.btnStartClick();

    QVERIFY(!titles.isEmpty());
    QCOMPARE(titles.constFirst(), QStringLiteral("Quorlin"));
    QCOMPARE(form.statusPanel(0)->text(), panel);
    if (tip.isEmpty())
        QVERIFY2(form.Edit1->text().startsWith(m_base + QStringLiteral("/i/")), qPrintable(form.Edit1->text()));
    else
        QCOMPARE(form.statusPanel(0)->toolTip(), tip);
}

void TestHostPublic::theWindowShowsWhyTheHostRefused()
{
    startHost({QStringLiteral("--max-size"), QStringLiteral("20000")});
    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(m_base + QStringLiteral("/api/image.ali"));
    form.show();
    const auto send = [&](const QByteArray& bytes) {
        const QString path = m_files->filePath(QStringLiteral("sent.png"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            qFatal("cannot write a file to send");
        file.close();
        form.EditFileName->setText(path);
        form.btnStartClick();
        return form.statusPanel(0)->toolTip();
    };
    // Larger than the host takes: its 413 reaches the window with its message, not a reset.
    QCOMPARE(send(png(10, 10, 3'000'000)), QStringLiteral("HTTP 413: 文件超过大小限制"));
    QCOMPARE(form.statusPanel(0)->text(), QStringLiteral("上传失败"));
    QVERIFY(send("GIF89 no image").startsWith(QStringLiteral("HTTP 415: 不是支持的图片")));

    m_host.reset(); // and a host that is not there, in our words
    QVERIFY(send(png(10, 10)).startsWith(QStringLiteral("连接被拒绝")));
}

QTEST_MAIN(TestHostPublic)
#include "tst_host_public.moc"
