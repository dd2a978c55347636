// brenvast-host with its images in S3, on a real Ceph RADOS Gateway started for the run: every type through every
// endpoint, the network form, serving (HEAD, Range, 304), the window end to end, two hosts on one bucket, the
// gateway dying under uploads, and start-up refusals that say what is wrong without ever showing the secret.
#include "CephS3.h"
#include "GatewayRelay.h"
#include "HostProcess.h"
#include "ImageSamples.h"
#include "LoopbackServer.h"
#include "ProcessEnd.h"
#include "SlowReader.h"
#include "Unit1.h"
#include "WindowAgainstHost.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {
struct Answer {
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString link() const { return json().value(QStringLiteral("imgurl")).toString(); }
};

QByteArray png(const QByteArray& tail)
{
    return imageSamples(tail).at(1).bytes;
}

// A PNG of exactly this many bytes, its image data the name and then numbers counting up: bytes added after its end
// would be no part of it, and the metadata filter would leave them out.
QByteArray pngOfSize(const QByteArray& name, qsizetype size)
{
    const qsizetype room = size - png({}).size();
    QByteArray tail = name;
    for (int i = 0; tail.size() < room; ++i)
        tail += QByteArray::number(i);
    tail.truncate(room);
    return png(tail);
}

const QByteArray kFormType = "multipart/form-data; boundary=bOuNdArY";
// A run of the secret this long in the output is a leak of it.
constexpr qsizetype kSecretPiece = 12;

QByteArray fileForm(const QByteArray& bytes)
{
    return "--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n"
           + bytes
           + "\r\n--bOuNdArY\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nmultipart\r\n--bOuNdArY--\r\n";
}

QByteArray addressForm(const QString& address)
{
    return "--bOuNdArY\r\nContent-Disposition: form-data; name=\"imgurl\"\r\n\r\n" + address.toUtf8()
           + "\r\n--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"\r\n\r\nFiledata\r\n--bOuNdArY--\r\n";
}

// Whether raw bytes off a socket hold one whole answer, headers and the body they announce.
bool wholeAnswer(const QByteArray& raw)
{
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    static const QRegularExpression length(QStringLiteral("\r\ncontent-length: *(\\d+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto match = length.match(QString::fromLatin1(raw.left(end + 2)));
    return match.hasMatch() && raw.size() - (end + 4) >= match.captured(1).toLongLong();
}

Answer finish(QNetworkReply* reply, int waitMs = 60'000)
{
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        if (!done.wait(waitMs))
            qFatal("request did not finish");
    }
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), {}};
    for (const auto& [name, value] : reply->rawHeaderPairs())
        answer.headers.insert(name.toLower(), value);
    return answer;
}

// How many ACKs this machine's TCP has sent late, once its delayed-ACK timer ran out (TcpExt DelayedACKs); -1 where
// the kernel does not say.
qint64 delayedAcks()
{
    QFile netstat(QStringLiteral("/proc/net/netstat"));
    if (!netstat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = netstat.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("TcpExt:") || !lines[i + 1].startsWith("TcpExt:"))
            continue;
        const QList<QByteArray> names = lines[i].simplified().split(' ');
        const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
        const qsizetype at = names.indexOf("DelayedACKs");
        return at > 0 && at < values.size() ? values[at].toLongLong() : -1;
    }
    return -1;
}

QNetworkReply* post(QNetworkAccessManager& network, const QString& url, const QByteArray& body)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Content-Type", kFormType);
    return network.post(request, body);
}
} // namespace

class TestHostS3 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void everyTypeThroughEveryEndpointComesBackByteForByte_data();
    void everyTypeThroughEveryEndpointComesBackByteForByte();
    void networkImagesAndOwnLinks();
    void servingHeadRangeAndEtag();
    void theWindowUploadsToTheHostEndToEnd();
    void twoHostsShareOneBucket();
    void aRemovalReachesEveryHostOnTheBucket();
    void aDamagedBlockListKeepsWhatWasBlocked_data();
    void aDamagedBlockListKeepsWhatWasBlocked();
    void removalsAtTheSameMomentLoseNoId();
    void virtualHostAddressingReachesTheSameObjects();
    void theSameBytesThroughTwoHostsAtOnceAreOneObject();
    void theGatewayDyingUnderUploadsLosesNoAcceptedImage();
    void aFrozenGatewayDoesNotFreezeTheHost();
    void aChangedObjectIsNeverServedAndIsRepaired_data();
    void aChangedObjectIsNeverServedAndIsRepaired();
    void headAndNotModifiedReadNoBodyAndRangesReadOnlyTheirBytes();
    void aRangeOfALargeImageIsOneRequestOfTheGateway_data();
    void aRangeOfALargeImageIsOneRequestOfTheGateway();
    void aSmallAnswerOfTheGatewayWaitsForNoDelayedAck_data();
    void aSmallAnswerOfTheGatewayWaitsForNoDelayedAck();
    void aSlowReaderGetsTheWholeImageFromTheBucket();
    void aMuchReadSmallImageIsReadFromTheGatewayOnce_data();
    void aMuchReadSmallImageIsReadFromTheGatewayOnce();
    void aRemovedBucketIsAnUnavailableStoreNotMissingImages();
    void aTakedownSticksWhileUploadsOfItGoOn();
    void aRemovalTakesDownAnImageWhoseObjectIsAlreadyGone();
    void aHostCutOffFromItsGatewayStopsServingWhatItHolds();
    void noUncheckedBytesAreVouchedFor_data();
    void noUncheckedBytesAreVouchedFor();
    void aFillThatCannotFinishInTimeIsRefused();
    void aStopEndsInTimeWhileUploadsWaitOnTheGateway();
    void firstReadersAtOnceMakeOneReadOfTheBucket();
    void startUpSaysWhatIsWrong_data();
    void startUpSaysWhatIsWrong();
    void theSecretIsInNoLogAndNoCommandLine();

private:
    std::unique_ptr<HostProcess> startHost(const QStringList& extra = {});
    Answer upload(const QString& base, const QByteArray& body, const QString& path = QStringLiteral("/api/image.ali"));
    Answer get(const QString& url, const QByteArray& method = "GET", const QList<QPair<QByteArray, QByteArray>>& = {});
    QStringList temporaryFiles() const;
    // `brenvast-host remove` on this test's bucket, as the operator runs it; not yet waited for.
    std::unique_ptr<QProcess> startRemove(const QStringList& ids) const;
    // The block list's object, as the gateway has it.
    QString blockListPath() const;
    // An image's object in the bucket, for a signed request straight to the gateway.
    QString objectPath(const QString& link) const;
    // A host that reaches the gateway through the relay.
    std::unique_ptr<HostProcess> startRelayedHost(const GatewayRelay& relay, const QStringList& extra = {});
    // GETs of an image's object in the gateway's log since a point in it.
    int gatewayGets(qsizetype since, const QString& link) const;
    // What the gateway was asked for an object since a point in its log, but for PUTs, from the quoted request line
    // on; the gateway's log is written late, so a last request of another name goes before the reading.
    QList<QByteArray> gatewayRequestsSince(qsizetype since, const QString& key);

    std::unique_ptr<CephS3> m_ceph;
    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<HostProcess> m_host;
    QString m_base;
    QString m_prefix;
    int m_run = 0;
    int m_hosts = 0;
};

void TestHostS3::initTestCase()
{
    if (const QString missing = CephS3::missingTool(); !missing.isEmpty())
        QSKIP(
            qPrintable(missing + QStringLiteral(" is missing: apt-get install ceph-mon ceph-osd radosgw ceph-common")));
    m_ceph = std::make_unique<CephS3>();
    QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
}

void TestHostS3::cleanupTestCase()
{
    m_ceph.reset();
}

void TestHostS3::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_prefix = m_ceph->runPrefix() + QStringLiteral("host-%1/").arg(++m_run); // each test sees a bucket of its own
    m_host = startHost({QStringLiteral("--allow-private-fetch")});
    QVERIFY(m_host);
    m_base = m_host->base();
}

void TestHostS3::cleanup()
{
    m_network.clearConnectionCache(); // idle keep-alive connections would hold the host's graceful stop
    m_host.reset();
    m_data.reset();
}

std::unique_ptr<HostProcess> TestHostS3::startHost(const QStringList& extra)
{
    // Each host its own data folder (for its temporary files); the bucket and prefix are shared.
    const QString folder = m_data->filePath(QStringLiteral("host-%1").arg(++m_hosts));
    auto host = std::make_unique<HostProcess>(folder);
    if (!host->start(m_ceph->hostOptions(m_prefix) + extra))
        return nullptr;
    return host;
}

Answer TestHostS3::upload(const QString& base, const QByteArray& body, const QString& path)
{
    return finish(post(m_network, base + path, body));
}

Answer TestHostS3::get(const QString& url, const QByteArray& method,
                       const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest request{QUrl(url)};
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return finish(method == "HEAD" ? m_network.head(request) : m_network.sendCustomRequest(request, method), 30'000);
}

QStringList TestHostS3::temporaryFiles() const
{
    QStringList files;
    for (const QString& host : QDir(m_data->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        files += QDir(m_data->filePath(host + QStringLiteral("/.incoming"))).entryList(QDir::Files | QDir::Hidden);
    return files;
}

std::unique_ptr<QProcess> TestHostS3::startRemove(const QStringList& ids) const
{
    auto remove = std::make_unique<QProcess>();
    remove->start(QStringLiteral(BRENVAST_HOST_BINARY),
                  QStringList{QStringLiteral("remove")} + m_ceph->hostOptions(m_prefix) + ids);
    return remove;
}

QString TestHostS3::blockListPath() const
{
    return QStringLiteral("/%1/%2.blocked").arg(m_ceph->bucket(), m_prefix.chopped(1));
}

QString TestHostS3::objectPath(const QString& link) const
{
    return QStringLiteral("/%1/%2%3").arg(m_ceph->bucket(), m_prefix, link.section(QLatin1Char('/'), -1));
}

std::unique_ptr<HostProcess> TestHostS3::startRelayedHost(const GatewayRelay& relay, const QStringList& extra)
{
    QStringList options = m_ceph->hostOptions(m_prefix) + extra;
    options[options.indexOf(QStringLiteral("--s3-endpoint")) + 1] = relay.endpoint();
    auto host = std::make_unique<HostProcess>(m_data->filePath(QStringLiteral("host-%1").arg(++m_hosts)));
    if (!host->start(options))
        return nullptr;
    return host;
}

int TestHostS3::gatewayGets(qsizetype since, const QString& link) const
{
    const QByteArray asked = "\"GET /" + m_ceph->bucket().toLatin1() + "/" + m_prefix.toLatin1()
                             + link.section(QLatin1Char('/'), -1).toLatin1() + " ";
    int gets = 0;
    for (const QByteArray& line : m_ceph->gatewayLog().mid(since).split('\n'))
        gets += line.contains(" beast: ") && line.contains(asked) ? 1 : 0;
    return gets;
}

QList<QByteArray> TestHostS3::gatewayRequestsSince(qsizetype since, const QString& key)
{
    const QByteArray sentinel = "AAAAAAAAAAAAAAAAAAAAAA.png";
    [&] {
        QCOMPARE(get(m_base + QStringLiteral("/i/") + QString::fromLatin1(sentinel)).status, 404);
        QTRY_VERIFY_WITH_TIMEOUT(m_ceph->gatewayLog().mid(since).contains(sentinel), 10'000);
    }();
    QList<QByteArray> asked;
    // The gateway may log an upload's own PUT late, among the reads.
    for (const QByteArray& line : m_ceph->gatewayLog().mid(since).split('\n'))
        if (line.contains(" beast: ") && line.contains(key.toLatin1() + " HTTP") && !line.contains("\"PUT "))
            asked << line.mid(line.indexOf('"'));
    return asked;
}

void TestHostS3::everyTypeThroughEveryEndpointComesBackByteForByte_data()
{
    addEveryTypeThroughEveryEndpoint();
}

void TestHostS3::everyTypeThroughEveryEndpointComesBackByteForByte()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, extension);
    QFETCH(QByteArray, mediaType);
    QFETCH(QByteArray, bytes);

    const Answer answer = upload(m_base, fileForm(bytes), endpoint);

    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value(QStringLiteral("type")).toString(), QString::fromLatin1(mediaType));
    const QString link = answer.link();
    QVERIFY2(QRegularExpression(QStringLiteral("^%1/i/[A-Za-z0-9_-]{22}\\.%2$").arg(m_base, extension))
                 .match(link)
                 .hasMatch(),
             qPrintable(link));
    const Answer back = get(link);
    QCOMPARE(back.status, 200);
    QVERIFY(back.body == bytes);
    QCOMPARE(back.headers.value("content-type"), mediaType);
    QCOMPARE(back.headers.value("x-content-type-options"), QByteArray("nosniff"));

    // In the bucket under <prefix><id>.<ext>, with the type and caching of an immutable image.
    const QByteArray object =
        "/" + m_ceph->bucket().toUtf8() + "/" + m_prefix.toUtf8() + link.section(QLatin1Char('/'), -1).toUtf8();
    int status = 0;
    QVERIFY(m_ceph->request(QStringLiteral("GET"), QString::fromUtf8(object), &status) == bytes);
    QCOMPARE(status, 200);
    QCOMPARE(temporaryFiles(), QStringList());
}

void TestHostS3::networkImagesAndOwnLinks()
{
    LoopbackServer images;
    const QByteArray bytes = png("from the network");
    images.enqueue(CannedReply::http(200, bytes));

    const Answer fetched = upload(m_base, addressForm(images.url(QStringLiteral("/cat.png")).toString()));
    QCOMPARE(fetched.status, 200);
    QVERIFY(get(fetched.link()).body == bytes);

    // A link to this host is answered from the bucket, not fetched.
    const Answer own = upload(m_base, addressForm(fetched.link()));
    QCOMPARE(own.status, 200);
    QCOMPARE(own.link(), fetched.link());
    const Answer missing = upload(m_base, addressForm(m_base + QStringLiteral("/i/AAAAAAAAAAAAAAAAAAAAAA.png")));
    QCOMPARE(missing.status, 422);
    QCOMPARE(images.requests().size(), 1);
    QCOMPARE(images.unexpectedRequests(), 0);
    QCOMPARE(temporaryFiles(), QStringList());
}

void TestHostS3::servingHeadRangeAndEtag()
{
    QByteArray bytes = imageSamples().at(0).bytes;
    for (int i = 0; bytes.size() < 300'000; ++i) // larger than a few of the reader's pieces
        bytes += QByteArray::number(i);
    const QString link = upload(m_base, fileForm(bytes)).link();

    const Answer head = get(link, "HEAD");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.headers.value("content-length"), QByteArray::number(bytes.size()));
    QCOMPARE(head.headers.value("cache-control"), QByteArray("public, max-age=31536000, immutable"));
    QCOMPARE(head.headers.value("content-security-policy"), QByteArray("default-src 'none'"));
    const QByteArray etag = head.headers.value("etag");
    QVERIFY(etag.startsWith('"') && etag.endsWith('"'));

    QVERIFY(get(link).body == bytes);
    const Answer range = get(link, "GET", {{"Range", "bytes=200000-200009"}});
    QCOMPARE(range.status, 206);
    QCOMPARE(range.body, bytes.mid(200'000, 10));
    QCOMPARE(range.headers.value("content-range"), "bytes 200000-200009/" + QByteArray::number(bytes.size()));
    QCOMPARE(get(link, "GET", {{"Range", "bytes=-3"}}).body, bytes.right(3));
    QCOMPARE(get(link, "GET", {{"Range", "bytes=9999999-"}}).status, 416);
    QCOMPARE(get(link, "GET", {{"If-None-Match", etag}}).status, 304);
    QCOMPARE(get(m_base + QStringLiteral("/i/AAAAAAAAAAAAAAAAAAAAAA.jpg")).status, 404);
    QCOMPARE(get(QString(link).replace(QStringLiteral(".jpg"), QStringLiteral(".png"))).status, 404);
    QCOMPARE(get(m_base + QStringLiteral("/")).status, 200);
}

void TestHostS3::theWindowUploadsToTheHostEndToEnd()
{
    windowUploadsEndToEnd(m_base, [this](const QString& link) { return get(link).body; });
}

void TestHostS3::twoHostsShareOneBucket()
{
    // Both hosts give links under one public address, as behind one load balancer.
    const auto b = startHost({QStringLiteral("--public-url"), m_base});
    QVERIFY(b);
    const QByteArray bytes = png("through A");

    const Answer stored = upload(m_base, fileForm(bytes));
    QCOMPARE(stored.status, 200);
    const QString throughB = b->base() + QStringLiteral("/i/") + stored.link().section(QLatin1Char('/'), -1);
    const Answer back = get(throughB);
    QCOMPARE(back.status, 200);
    QVERIFY(back.body == bytes);
}

void TestHostS3::aRemovalReachesEveryHostOnTheBucket()
{
    const auto b = startHost({QStringLiteral("--public-url"), m_base});
    QVERIFY(b);
    const QByteArray bytes = png("taken down");
    const Answer stored = upload(m_base, fileForm(bytes));
    QCOMPARE(stored.status, 200);
    const QString name = stored.link().section(QLatin1Char('/'), -1);
    // Read through both first, so that each may hold it in memory.
    QCOMPARE(get(m_base + QStringLiteral("/i/") + name).status, 200);
    QCOMPARE(get(b->base() + QStringLiteral("/i/") + name).status, 200);

    QProcess remove; // as the operator runs it, beside both hosts
    remove.start(QStringLiteral(BRENVAST_HOST_BINARY), QStringList{QStringLiteral("remove")}
                                                           + m_ceph->hostOptions(m_prefix)
                                                           + QStringList{name.section(QLatin1Char('.'), 0, 0)});
    QVERIFY(waitForEnd(remove, 30'000));
    QVERIFY2(remove.exitCode() == 0, remove.readAllStandardError().constData());
    QCOMPARE(remove.readAllStandardOutput(), "removed " + name.toLatin1() + "\n");

    // Both hosts see it within a second: gone from each, and refused again through the other.
    QTRY_COMPARE_WITH_TIMEOUT(get(m_base + QStringLiteral("/i/") + name).status, 410, 5'000);
    QTRY_COMPARE_WITH_TIMEOUT(get(b->base() + QStringLiteral("/i/") + name).status, 410, 5'000);
    QCOMPARE(upload(b->base(), fileForm(bytes)).status, 451);
}

void TestHostS3::aDamagedBlockListKeepsWhatWasBlocked_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("fault"); // whether the list is a fault now, and uploads are refused
    QTest::newRow("replaced with garbage") << "garbage" << true;
    QTest::newRow("deleted") << "deleted" << true;
    QTest::newRow("larger than its limit") << "large" << true;
    QTest::newRow("saved again with CRLF line ends and comments") << "crlf" << false;
}

void TestHostS3::aDamagedBlockListKeepsWhatWasBlocked()
{
    QFETCH(QString, damage);
    QFETCH(bool, fault);
    const QByteArray bytes = png("blocked, then the list is damaged");
    const Answer stored = upload(m_base, fileForm(bytes));
    QCOMPARE(stored.status, 200);
    const QString name = stored.link().section(QLatin1Char('/'), -1);
    const QString id = name.section(QLatin1Char('.'), 0, 0);
    const auto remove = startRemove({id});
    QVERIFY(waitForEnd(*remove, 30'000));
    QCOMPARE(remove->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(get(stored.link()).status, 410, 10'000);

    int status = 0;
    if (damage == QStringLiteral("garbage"))
        m_ceph->request(QStringLiteral("PUT"), blockListPath(), &status, QByteArray("<html>\x01\x02 not a list\n"));
    if (damage == QStringLiteral("deleted")) {
        m_ceph->request(QStringLiteral("DELETE"), blockListPath(), &status);
        QCOMPARE(status, 204);
        status = 200;
    }
    if (damage == QStringLiteral("large")) {
        QByteArray huge;
        for (int i = 0; huge.size() < 17 * 1024 * 1024; ++i)
            huge += QByteArray::number(i).leftJustified(int(22), 'A') + "\n";
        m_ceph->request(QStringLiteral("PUT"), blockListPath(), &status, huge);
    }
    if (damage == QStringLiteral("crlf"))
        m_ceph->request(QStringLiteral("PUT"), blockListPath(), &status,
                        "# taken down\r\n  " + id.toLatin1() + " \r\n\r\n" + id.toLatin1().left(21) + "B");
    QCOMPARE(status, 200);

    // Later looks at the list change nothing of what was blocked: gone from the link, refused as an upload.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains("block list") == fault, 10'000);
    QCOMPARE(get(stored.link()).status, 410);
    QCOMPARE(upload(m_base, fileForm(bytes)).status, 451);
    // A list that cannot be trusted refuses every upload, since any of them might be one taken down.
    const Answer other = upload(m_base, fileForm(png("not blocked, " + damage.toLatin1())));
    QCOMPARE(other.status, fault ? 503 : 200);
}

void TestHostS3::removalsAtTheSameMomentLoseNoId()
{
    // Rounds of removals on their way at once, each of one image: each must find its id in the list afterwards.
    constexpr int kRounds = 4;
    constexpr int kAtOnce = 4;
    QStringList links;
    for (int i = 0; i < kRounds * kAtOnce; ++i) {
        const Answer stored = upload(m_base, fileForm(png("removed at once " + QByteArray::number(i))));
        QCOMPARE(stored.status, 200);
        links << stored.link();
    }
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<QProcess>> removes;
        for (int i = 0; i < kAtOnce; ++i)
            removes.push_back(startRemove(
                {links[round * kAtOnce + i].section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0)}));
        for (auto& remove : removes) {
            QVERIFY(waitForEnd(*remove, 60'000));
            QVERIFY2(remove->exitCode() == 0, remove->readAllStandardError().constData());
        }
    }
    const QByteArray list = m_ceph->request(QStringLiteral("GET"), blockListPath());
    for (const QString& link : links) {
        const QByteArray id = link.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0).toLatin1();
        QVERIFY2(list.contains(id + "\n"), id.constData());
    }
}

void TestHostS3::virtualHostAddressingReachesTheSameObjects()
{
    // BUCKET.localhost: libcurl resolves any *.localhost to loopback, and the gateway knows "localhost" as its name.
    QStringList options =
        m_ceph->hostOptions(m_prefix) + QStringList{QStringLiteral("--s3-addressing"), QStringLiteral("virtual")};
    options[options.indexOf(QStringLiteral("--s3-endpoint")) + 1] =
        m_ceph->endpoint().replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    auto virtualHost = std::make_unique<HostProcess>(m_data->filePath(QStringLiteral("virtual")));
    QVERIFY(virtualHost->start(options));
    const QByteArray bytes = png("by virtual host");

    const Answer stored = upload(virtualHost->base(), fileForm(bytes));
    QCOMPARE(stored.status, 200);
    QVERIFY(get(stored.link()).body == bytes);
    // The path-style host finds the same object.
    QVERIFY(get(m_base + QStringLiteral("/i/") + stored.link().section(QLatin1Char('/'), -1)).body == bytes);
}

void TestHostS3::theSameBytesThroughTwoHostsAtOnceAreOneObject()
{
    const auto b = startHost({QStringLiteral("--public-url"), m_base});
    QVERIFY(b);
    const QByteArray body = fileForm(png(QByteArray(200'000, 's')));
    constexpr int kUploads = 16;
    // A manager each, so that all sixteen are on the wire at once.
    std::vector<std::unique_ptr<QNetworkAccessManager>> clients;
    QList<QNetworkReply*> replies;
    for (int i = 0; i < kUploads; ++i) {
        clients.push_back(std::make_unique<QNetworkAccessManager>());
        replies << post(*clients.back(), (i % 2 ? b->base() : m_base) + QStringLiteral("/api/image.ali"), body);
    }
    QSet<QString> links;
    for (QNetworkReply* reply : replies) {
        const Answer answer = finish(reply);
        QCOMPARE(answer.status, 200);
        links << answer.link();
    }
    QCOMPARE(links.size(), 1);
    QCOMPARE(m_ceph->objectCount(m_prefix), 1);
    QCOMPARE(temporaryFiles(), QStringList());
}

void TestHostS3::theGatewayDyingUnderUploadsLosesNoAcceptedImage()
{
    constexpr int kUploads = 16;
    std::vector<std::unique_ptr<QNetworkAccessManager>> clients;
    QList<QNetworkReply*> replies;
    QList<QByteArray> images;
    for (int i = 0; i < kUploads; ++i) {
        images << png(QByteArray::number(i) + QByteArray(2 * 1024 * 1024, char('a' + i)));
        clients.push_back(std::make_unique<QNetworkAccessManager>());
        replies << post(*clients.back(), m_base + QStringLiteral("/api/image.ali"), fileForm(images.last()));
    }
    // The gateway dies once the first answer is in, while the others are on their way.
    QVERIFY(QTest::qWaitFor(
        [&] { return std::any_of(replies.begin(), replies.end(), [](auto* r) { return r->isFinished(); }); }, 60'000));
    QVERIFY(m_ceph->stopGateway());

    QList<Answer> answers;
    for (QNetworkReply* reply : replies)
        answers << finish(reply, 120'000);
    qInfo("uploads under way when the gateway died: %lld answered 200, %lld answered 503",
          qlonglong(std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 200; })),
          qlonglong(std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 503; })));
    for (const Answer& answer : answers) {
        QVERIFY2(answer.status == 200 || answer.status == 503, answer.body.constData());
        if (answer.status == 503)
            QVERIFY(!answer.json().value(QStringLiteral("msg")).toString().isEmpty());
    }

    // While it is down: uploads are refused with 503 and leave nothing, and the host itself still answers.
    const Answer refused = upload(m_base, fileForm(png("while the gateway is down")));
    QCOMPARE(refused.status, 503);
    QCOMPARE(refused.json().value(QStringLiteral("code")).toInt(), 503);
    QVERIFY(!refused.headers.value("retry-after").isEmpty());
    QCOMPARE(temporaryFiles(), QStringList());
    QCOMPARE(get(m_base + QStringLiteral("/")).status, 200);
    // A stored image cannot be read now: 503, which no cache keeps, not a 404 that one would.
    const auto stored = std::find_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 200; });
    QVERIFY(stored != answers.end());
    const Answer unreadable = get(stored->link());
    QCOMPARE(unreadable.status, 503);
    QCOMPARE(unreadable.headers.value("cache-control"), QByteArray("no-store"));

    // Back again, with the same host: once it has found the gateway answering (its look at the bucket is once a
    // second, and /healthz may still tell of the look before the gateway died), every image that was answered 200
    // is there, and uploads work. A gateway restarted on a loaded machine may take a while: the wait is bounded by
    // the clock, since each look is itself a request that waits.
    QVERIFY(m_ceph->startGateway());
    QElapsedTimer waited;
    waited.start();
    while (get(stored->link()).status != 200 && waited.elapsed() < 60'000)
        QTest::qWait(200);
    for (int i = 0; i < kUploads; ++i) {
        if (answers[i].status != 200)
            continue;
        const Answer back = get(answers[i].link());
        QCOMPARE(back.status, 200);
        QVERIFY(back.body == images[i]);
    }
    const Answer again = upload(m_base, fileForm(png("after the gateway is back")));
    QCOMPARE(again.status, 200);
    QCOMPARE(get(again.link()).status, 200);
}

void TestHostS3::aFrozenGatewayDoesNotFreezeTheHost()
{
    // Every client below is on loopback, with more connections than one address may have by default.
    m_network.clearConnectionCache();
    m_host = startHost({QStringLiteral("--max-connections-per-address"), QStringLiteral("200")});
    QVERIFY(m_host);
    m_base = m_host->base();
    const QByteArray before = png("stored before the freeze");
    const Answer stored = upload(m_base, fileForm(before));
    QCOMPARE(stored.status, 200);

    // Connections the host keeps open, about one for each of its serving threads: a connection is served by the
    // thread that took it in, so a thread that waited on the store for another would hold these up too.
    constexpr int kKept = 64;
    std::vector<std::unique_ptr<QTcpSocket>> kept;
    QList<QByteArray> keptAnswers;
    const auto askTheFrontPage = [&] {
        keptAnswers = QList<QByteArray>(kKept);
        for (const auto& socket : kept)
            socket->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };
    const auto frontPagesIn = [&] {
        int whole = 0;
        for (int i = 0; i < kKept; ++i) {
            keptAnswers[i] += kept[i]->readAll();
            whole += wholeAnswer(keptAnswers[i]) ? 1 : 0;
        }
        return whole;
    };
    for (int i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<QTcpSocket>());
        kept.back()->connectToHost(QHostAddress::LocalHost, m_host->port());
    }
    askTheFrontPage();
    QTRY_COMPARE_WITH_TIMEOUT(frontPagesIn(), kKept, 10'000);

    QVERIFY(m_ceph->freezeGateway());
    // Woken whatever happens below: a frozen gateway would hold every later test.
    const auto thaw = qScopeGuard([this] { m_ceph->thawGateway(); });
    // More uploads and image reads at once than the host has server threads, each on a connection of its own.
    constexpr int kEach = 20;
    std::vector<std::unique_ptr<QNetworkAccessManager>> clients;
    QList<QNetworkReply*> uploads;
    QList<QNetworkReply*> reads;
    QList<QByteArray> images;
    for (int i = 0; i < kEach; ++i) {
        images << png("during the freeze " + QByteArray::number(i));
        clients.push_back(std::make_unique<QNetworkAccessManager>());
        uploads << post(*clients.back(), m_base + QStringLiteral("/api/image.ali"), fileForm(images.last()));
        clients.push_back(std::make_unique<QNetworkAccessManager>());
        reads << clients.back()->get(QNetworkRequest(QUrl(stored.link())));
    }

    // The host's own pages answer on new connections while those wait: no serving thread waits on the store, so
    // nothing of the store's can hold them up. The bound is the one the host promises its operators.
    constexpr int kPromptMs = 2'000;
    const auto answersPromptly = [&](const QString& path) {
        QNetworkAccessManager fresh;
        QElapsedTimer took;
        took.start();
        QNetworkReply* reply = fresh.get(QNetworkRequest(QUrl(m_base + path)));
        QSignalSpy done(reply, &QNetworkReply::finished);
        const bool answered = reply->isFinished() || done.wait(kPromptMs);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->abort();
        qInfo("%s during the freeze: %d after %lld ms", qPrintable(path), status, qlonglong(took.elapsed()));
        return answered ? status : 0;
    };
    QCOMPARE(answersPromptly(QStringLiteral("/")), 200);
    QVERIFY(answersPromptly(QStringLiteral("/healthz")) != 0);
    // And on the connections it already had, whichever threads serve them.
    askTheFrontPage();
    QElapsedTimer keptTook;
    keptTook.start();
    [[maybe_unused]] const bool inTime = QTest::qWaitFor([&] { return frontPagesIn() == kKept; }, kPromptMs);
    qInfo("front pages on kept connections during the freeze: %d of %d in %lld ms", frontPagesIn(), kKept,
          qlonglong(keptTook.elapsed()));
    QCOMPARE(frontPagesIn(), kKept);
    QTRY_COMPARE_WITH_TIMEOUT(answersPromptly(QStringLiteral("/healthz")), 503, 20'000);

    // Every upload and read ends, none with a closed connection: with the documented 503, or, where the request got
    // through before the gateway stopped taking anything in, with a right answer that must hold afterwards.
    constexpr int kEndMs = 60'000;
    QStringList storedDuringTheFreeze;
    for (QNetworkReply* reply : uploads + reads) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY2(reply->isFinished() || done.wait(kEndMs), "a request was still waiting on the frozen gateway");
        const Answer answer = finish(reply);
        const bool read = reads.contains(reply);
        if (answer.status == 200) {
            if (read)
                QVERIFY(answer.body == before);
            else
                storedDuringTheFreeze << answer.link();
            continue;
        }
        QVERIFY2(answer.status == 503,
                 qPrintable(QStringLiteral("%1 %2").arg(answer.status).arg(QString::fromUtf8(answer.body))));
        QCOMPARE(answer.json().value(QStringLiteral("code")).toInt(), 503);
        if (read)
            QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-store"));
    }
    // A new upload is refused at once rather than waiting for the gateway.
    QCOMPARE(upload(m_base, fileForm(png("refused while frozen")), QStringLiteral("/api/image.ali")).status, 503);

    // Awake again: the host recovers by itself, and what it stored is there.
    QVERIFY(m_ceph->thawGateway());
    QTRY_COMPARE_WITH_TIMEOUT(get(stored.link()).status, 200, 30'000);
    QVERIFY(get(stored.link()).body == before);
    for (const QString& link : storedDuringTheFreeze)
        QCOMPARE(get(link).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(upload(m_base, fileForm(images.first())).status, 200, 30'000);
    QTRY_COMPARE_WITH_TIMEOUT(answersPromptly(QStringLiteral("/healthz")), 200, 10'000);
}

void TestHostS3::aChangedObjectIsNeverServedAndIsRepaired_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("replaced by other bytes") << "replaced";
    QTest::newRow("cut short, its checksum kept") << "truncated";
    QTest::newRow("as many other bytes, its checksum kept") << "same size";
}

void TestHostS3::aChangedObjectIsNeverServedAndIsRepaired()
{
    QFETCH(QString, change);
    QByteArray bytes = imageSamples().at(0).bytes;
    for (int i = 0; bytes.size() < 300'000; ++i)
        bytes += QByteArray::number(i);
    const Answer stored = upload(m_base, fileForm(bytes));
    QCOMPARE(stored.status, 200);
    const QString object =
        QStringLiteral("/%1/%2%3").arg(m_ceph->bucket(), m_prefix, stored.link().section(QLatin1Char('/'), -1));
    // Stored with its checksum and size, which is what a change behind the host's back is found by.
    const QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    int status = 0;
    const QList<QByteArray> promise = {"x-amz-meta-sha256: " + sha256,
                                       "x-amz-meta-size: " + QByteArray::number(bytes.size())};
    if (change == QStringLiteral("replaced"))
        m_ceph->request(QStringLiteral("PUT"), object, &status, QByteArray(5'000, 'x'));
    else if (change == QStringLiteral("truncated"))
        m_ceph->request(QStringLiteral("PUT"), object, &status, bytes.left(5'000), promise);
    else
        m_ceph->request(QStringLiteral("PUT"), object, &status, QByteArray(bytes.size(), 'x'), promise);
    QCOMPARE(status, 200);

    // Never served as the image its name promises, nor confirmed to a cache.
    const Answer served = get(stored.link());
    QCOMPARE(served.status, 503);
    QCOMPARE(served.headers.value("cache-control"), QByteArray("no-store"));
    const QByteArray etag =
        "\"" + stored.link().section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0).toLatin1() + "\"";
    QCOMPARE(get(stored.link(), "GET", {{"If-None-Match", etag}}).status, 503);
    QCOMPARE(get(stored.link(), "HEAD").status, 503);
    QVERIFY(m_host->output().contains("differs"));

    // The same bytes uploaded again replace it.
    QCOMPARE(upload(m_base, fileForm(bytes)).status, 200);
    QVERIFY(m_ceph->request(QStringLiteral("GET"), object, &status) == bytes);
    const Answer repaired = get(stored.link());
    QCOMPARE(repaired.status, 200);
    QVERIFY(repaired.body == bytes);
}

void TestHostS3::headAndNotModifiedReadNoBodyAndRangesReadOnlyTheirBytes()
{
    QByteArray bytes = imageSamples().at(0).bytes;
    for (int i = 0; bytes.size() < 2'000'000; ++i) // more than a socket takes at once, so a whole GET shows
        bytes += QByteArray::number(i);
    const QString link = upload(m_base, fileForm(bytes)).link();
    const QString key = m_prefix + link.section(QLatin1Char('/'), -1);
    const QByteArray etag = "\"" + link.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0).toLatin1() + "\"";
    const qsizetype before = m_ceph->gatewayLog().size();

    QCOMPARE(get(link, "HEAD").status, 200);
    QCOMPARE(get(link, "GET", {{"If-None-Match", etag}}).status, 304);
    const Answer range = get(link, "GET", {{"Range", "bytes=0-0"}});
    QCOMPARE(range.status, 206);
    QCOMPARE(range.body, bytes.left(1));
    // What the gateway was asked for this image: no whole GET, and the range as it was asked.
    const QList<QByteArray> asked = gatewayRequestsSince(before, key);
    QVERIFY2(!asked.isEmpty(), "the gateway's log holds no request for the image");
    for (const QByteArray& line : asked)
        QVERIFY2(line.startsWith("\"HEAD ") || (line.startsWith("\"GET ") && line.contains("\" 206 1 ")),
                 line.constData());
}

void TestHostS3::aRangeOfALargeImageIsOneRequestOfTheGateway_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<qsizetype>("first");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<int>("requests");
    QTest::newRow("its first byte") << QByteArray("bytes=0-0") << qsizetype(0) << qsizetype(1) << 1;
    QTest::newRow("from the middle") << QByteArray("bytes=1000000-1000099") << qsizetype(1'000'000) << qsizetype(100)
                                     << 1;
    QTest::newRow("to its end") << QByteArray("bytes=1999990-") << qsizetype(1'999'990) << qsizetype(-1) << 1;
    QTest::newRow("past its end") << QByteArray("bytes=1999990-9999999") << qsizetype(1'999'990) << qsizetype(-1) << 1;
    // Without the size, the first byte of a suffix is not known: the metadata comes first.
    QTest::newRow("its last bytes") << QByteArray("bytes=-3") << qsizetype(-3) << qsizetype(-1) << 2;
}

// A range of an image too large to hold is asked of the gateway with the image's metadata in one request: a HEAD
// before it would double what a range costs.
void TestHostS3::aRangeOfALargeImageIsOneRequestOfTheGateway()
{
    QFETCH(QByteArray, range);
    QFETCH(qsizetype, first);
    QFETCH(qsizetype, count);
    QFETCH(int, requests);
    QByteArray bytes = pngOfSize("ranges", 2'000'000);
    const QString link = upload(m_base, fileForm(bytes)).link();
    const QString key = m_prefix + link.section(QLatin1Char('/'), -1);
    const qsizetype before = m_ceph->gatewayLog().size();

    const Answer part = get(link, "GET", {{"Range", range}});
    QCOMPARE(part.status, 206);
    const qsizetype from = first < 0 ? bytes.size() + first : first;
    QCOMPARE(part.body, bytes.mid(from, count));
    QCOMPARE(part.headers.value("content-range"), "bytes " + QByteArray::number(from) + "-"
                                                      + QByteArray::number(from + part.body.size() - 1) + "/"
                                                      + QByteArray::number(bytes.size()));
    const QList<QByteArray> asked = gatewayRequestsSince(before, key);
    QCOMPARE(asked.size(), requests);
    QVERIFY2(asked.last().startsWith("\"GET ") && asked.last().contains("\" 206 "), asked.last().constData());
}

void TestHostS3::aSmallAnswerOfTheGatewayWaitsForNoDelayedAck_data()
{
    QTest::addColumn<bool>("tcpNoDelay"); // the gateway's
    QTest::addColumn<bool>("whole");      // small images read whole, or one-byte ranges of a large one
    QTest::newRow("one-byte ranges, RGW as operators run it") << false << false;
    QTest::newRow("small images read whole, RGW as operators run it") << false << true;
    QTest::newRow("one-byte ranges, RGW with tcp_nodelay=1") << true << false;
}

// RGW's beast frontend writes an answer's headers and its body apart, and by default with Nagle's algorithm on: a
// small body waits until the headers are acknowledged. On a kept-alive connection the host's kernel would hold that
// ACK back for 40 ms, its delayed-ACK timer, so that a one-byte range took 45 ms where a HEAD took 2. Not a time is
// judged but what the kernel counts: ACKs it sent only once that timer ran out. They are counted for the whole
// machine, so that others' connections may add some; a round with fewer than one for every two requests is enough.
void TestHostS3::aSmallAnswerOfTheGatewayWaitsForNoDelayedAck()
{
    QFETCH(bool, tcpNoDelay);
    QFETCH(bool, whole);
    if (delayedAcks() < 0)
        QSKIP("this kernel does not count delayed ACKs (/proc/net/netstat)");
    const bool wasNoDelay = m_ceph->tcpNoDelay();
    if (tcpNoDelay != wasNoDelay)
        QVERIFY(m_ceph->restartGateway(tcpNoDelay));
    const auto restore = qScopeGuard([&] {
        if (tcpNoDelay != wasNoDelay)
            m_ceph->restartGateway(wasNoDelay);
    });
    // Hosts that meet the gateway as it now runs; one writes, and the other reads what it does not hold in memory.
    const auto writer = startHost();
    const auto reader = startHost();
    QVERIFY(writer && reader);
    QByteArray large = png("delayed ACKs");
    for (int i = 0; large.size() < 2'000'000; ++i) // past what is kept in memory, so that every range is asked for
        large += QByteArray::number(i);
    const QString largeLink = upload(writer->base(), fileForm(large)).link();
    QVERIFY(!largeLink.isEmpty());
    const auto readable = [&](const QString& link) {
        return reader->base() + QStringLiteral("/i/") + link.section(QLatin1Char('/'), -1);
    };
    QCOMPARE(get(readable(largeLink), "GET", {{"Range", "bytes=0-0"}}).body, large.left(1)); // the connections open

    constexpr int kRequests = 20;
    constexpr int kRounds = 5;
    QList<qint64> late;
    for (int round = 0; round < kRounds && (late.isEmpty() || late.last() >= kRequests / 2); ++round) {
        QList<QPair<QString, QByteArray>> images;
        for (int i = 0; whole && i < kRequests; ++i) {
            const QByteArray bytes = png("small " + QByteArray::number(round) + " " + QByteArray::number(i));
            images.append({upload(writer->base(), fileForm(bytes)).link(), bytes});
            QVERIFY(!images.last().first.isEmpty());
        }
        const qint64 before = delayedAcks();
        for (int i = 0; i < kRequests; ++i) {
            if (whole) {
                const Answer read = get(readable(images.at(i).first));
                QCOMPARE(read.status, 200);
                QVERIFY(read.body == images.at(i).second);
            } else {
                const Answer part = get(readable(largeLink), "GET", {{"Range", "bytes=1-1"}});
                QCOMPARE(part.status, 206);
                QCOMPARE(part.body, large.mid(1, 1));
            }
        }
        late.append(delayedAcks() - before);
    }
    QStringList counts;
    for (const qint64 count : late)
        counts << QString::number(count);
    QVERIFY2(late.last() < kRequests / 2,
             qPrintable(QStringLiteral("ACKs sent late for %1 requests, round by round: %2")
                            .arg(kRequests)
                            .arg(counts.join(QStringLiteral(", ")))));
}

// A large image streamed from the bucket to a reader on a poor link takes several request time-outs in all, though it
// never stops: it must arrive whole, with the gateway's transfer paused while the reader is behind.
void TestHostS3::aSlowReaderGetsTheWholeImageFromTheBucket()
{
    const auto host = startHost({QStringLiteral("--idle-timeout"), QStringLiteral("2"),
                                 QStringLiteral("--request-timeout"), QStringLiteral("2")});
    QVERIFY(host);
    // Past what is kept in memory, so that it is streamed.
    QByteArray bytes = pngOfSize("read slowly", 4'000'000);
    const QString link = upload(host->base(), fileForm(bytes)).link();
    QVERIFY(!link.isEmpty());

    // About 300 KB a second: over ten seconds in all, several times the request time-out, through the system's
    // receive window, so that the host may wait seconds between chances to send.
    QTcpSocket reader;
    QVERIFY(openSlowReader(reader, host->port(), QUrl(link).path().toLatin1(), 32 * 1024, false));
    const QByteArray got = readSlowly(reader, 30'000);

    const qsizetype split = got.indexOf("\r\n\r\n");
    QVERIFY2(got.startsWith("HTTP/1.1 200"), got.left(40).constData());
    QCOMPARE(got.size() - split - 4, bytes.size());
    QVERIFY(got.mid(split + 4) == bytes);
    QTRY_VERIFY_WITH_TIMEOUT(host->output().contains("GET " + QUrl(link).path().toLatin1() + " 200"), 5'000);
    QVERIFY2(!host->output().contains(" cut:"), host->output().constData());
}

void TestHostS3::aMuchReadSmallImageIsReadFromTheGatewayOnce_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("gatewayGets"); // for the five reads below: the whole image three times, and a range
    QTest::newRow("kept in memory") << QStringList() << 1;
    QTest::newRow("no memory for images") << QStringList{QStringLiteral("--s3-cache-size"), QStringLiteral("0")} << 4;
}

void TestHostS3::aMuchReadSmallImageIsReadFromTheGatewayOnce()
{
    QFETCH(QStringList, options);
    QFETCH(int, gatewayGets);
    const auto host = startHost(options);
    QVERIFY(host);
    const QByteArray bytes = png("read often");
    const QString link = upload(host->base(), fileForm(bytes)).link();
    const QString key = m_prefix + link.section(QLatin1Char('/'), -1);
    const QByteArray etag = "\"" + link.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0).toLatin1() + "\"";
    const qsizetype before = m_ceph->gatewayLog().size();

    for (int i = 0; i < 3; ++i)
        QVERIFY(get(link).body == bytes);
    const Answer range = get(link, "GET", {{"Range", "bytes=1-2"}});
    QCOMPARE(range.status, 206);
    QCOMPARE(range.body, bytes.mid(1, 2));
    QCOMPARE(get(link, "GET", {{"If-None-Match", etag}}).status, 304);
    QCOMPARE(get(host->base() + QStringLiteral("/i/AAAAAAAAAAAAAAAAAAAAAA.png")).status, 404);
    QTRY_VERIFY_WITH_TIMEOUT(m_ceph->gatewayLog().mid(before).contains("AAAAAAAAAAAAAAAAAAAAAA.png"), 10'000);

    int gets = 0;
    for (const QByteArray& line : m_ceph->gatewayLog().mid(before).split('\n'))
        gets +=
            line.contains(" beast: ") && line.contains("\"GET /" + m_ceph->bucket().toLatin1() + "/" + key.toLatin1());
    QCOMPARE(gets, gatewayGets);
}

void TestHostS3::aRemovedBucketIsAnUnavailableStoreNotMissingImages()
{
    // A bucket of this test's own, as the shared one must stay.
    const QString bucket = QStringLiteral("gone-%1").arg(m_run);
    // Right after a test restarted the gateway, its first bucket creation can go unanswered; one that got through
    // unseen is answered 409 the next time.
    int status = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (m_ceph->request(QStringLiteral("PUT"), QStringLiteral("/") + bucket, &status), status == 200 || status == 409),
        60'000);
    QStringList options = m_ceph->hostOptions(m_prefix);
    options[options.indexOf(QStringLiteral("--s3-bucket")) + 1] = bucket;
    HostProcess host(m_data->filePath(QStringLiteral("gone")));
    QVERIFY(host.start(options));
    const Answer stored = upload(host.base(), fileForm(png("in a bucket that goes")));
    QCOMPARE(stored.status, 200);

    m_ceph->request(QStringLiteral("DELETE"),
                    QStringLiteral("/%1/%2%3").arg(bucket, m_prefix, stored.link().section(QLatin1Char('/'), -1)),
                    &status);
    QCOMPARE(status, 204);
    // And the records of the upload's claim, so that the bucket is empty.
    const QString name = stored.link().section(QLatin1Char('/'), -1);
    const QString claim = QJsonDocument::fromJson(stored.body)
                              .object()
                              .value(QStringLiteral("delete"))
                              .toString()
                              .section(QLatin1Char('/'), -1)
                              .section(QLatin1Char('#'), 0, 0);
    const QString records = QStringLiteral("/%1/%2.records/").arg(bucket, m_prefix.chopped(1));
    for (const QString& key : {QStringLiteral("claims/") + claim,
                               QStringLiteral("images/%1/%2").arg(name.section(QLatin1Char('.'), 0, 0), claim)}) {
        m_ceph->request(QStringLiteral("DELETE"), records + key, &status);
        QCOMPARE(status, 204);
    }
    m_ceph->request(QStringLiteral("DELETE"), QStringLiteral("/") + bucket, &status);
    QCOMPARE(status, 204);

    // The store cannot be read: 503 that no cache keeps, for images as for health, not a 404 that a cache would keep.
    QTRY_COMPARE_WITH_TIMEOUT(get(host.base() + QStringLiteral("/healthz")).status, 503, 10'000);
    const Answer image = get(stored.link());
    QCOMPARE(image.status, 503);
    QCOMPARE(image.headers.value("cache-control"), QByteArray("no-store"));
    QCOMPARE(upload(host.base(), fileForm(png("into no bucket"))).status, 503);
    m_network.clearConnectionCache();
}

// Four clients upload one image over and over while `remove` takes it down: no upload begun once `remove` has
// returned is stored, and the bucket does not hold the image afterwards, so a CDN in front of it cannot bring it back.
void TestHostS3::aTakedownSticksWhileUploadsOfItGoOn()
{
    const QByteArray body = fileForm(png("taken down while it is uploaded"));
    const Answer stored = upload(m_base, body);
    QCOMPARE(stored.status, 200);
    const QString id = stored.link().section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);

    constexpr int kClients = 4;
    constexpr int kUploadsAfter = 40; // begun once `remove` has returned, by all clients together
    bool removed = false;
    int begunAfter = 0;
    int storedAfter = 0;
    int running = 0;
    QMap<int, int> statuses;
    std::vector<std::unique_ptr<QNetworkAccessManager>> clients;
    std::function<void(QNetworkAccessManager*)> send = [&](QNetworkAccessManager* client) {
        const bool after = removed;
        begunAfter += after ? 1 : 0;
        ++running;
        QNetworkReply* reply = post(*client, m_base + QStringLiteral("/api/image.ali"), body);
        QObject::connect(reply, &QNetworkReply::finished, [&, reply, client, after] {
            --running;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            ++statuses[status];
            storedAfter += after && status == 200 ? 1 : 0;
            reply->deleteLater();
            if (begunAfter < kUploadsAfter)
                send(client);
        });
    };
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QNetworkAccessManager>());
        send(clients.back().get());
    }
    const auto remove = startRemove({id});
    QVERIFY(QTest::qWaitFor([&] { return remove->state() == QProcess::NotRunning; }, 60'000));
    QVERIFY2(remove->exitCode() == 0, remove->readAllStandardError().constData());
    removed = true;
    QVERIFY(QTest::qWaitFor([&] { return begunAfter >= kUploadsAfter && running == 0; }, 120'000));

    qInfo("uploads by status: %s", qPrintable(QDebug::toString(statuses)));
    QCOMPARE(storedAfter, 0);
    int status = 0;
    m_ceph->request(QStringLiteral("GET"), objectPath(stored.link()), &status);
    QCOMPARE(status, 404);
    QCOMPARE(get(stored.link()).status, 410);
}

// An object deleted from the bucket by hand may still be held in a host's memory: `remove` blocks its id all the
// same, and the hosts stop serving it.
void TestHostS3::aRemovalTakesDownAnImageWhoseObjectIsAlreadyGone()
{
    const QByteArray bytes = png("deleted from the bucket by hand");
    const Answer stored = upload(m_base, fileForm(bytes));
    QCOMPARE(stored.status, 200);
    QCOMPARE(get(stored.link()).status, 200); // held in memory from now on
    int status = 0;
    m_ceph->request(QStringLiteral("DELETE"), objectPath(stored.link()), &status);
    QCOMPARE(status, 204);

    const auto remove = startRemove({stored.link().section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0)});
    QVERIFY(waitForEnd(*remove, 30'000));
    QVERIFY2(remove->exitCode() == 0, remove->readAllStandardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(get(stored.link()).status, 410, 10'000);
    QCOMPARE(upload(m_base, fileForm(bytes)).status, 451);
}

// While a host cannot hear from the gateway, it cannot know what was taken down since: what it holds in memory is
// served only while its block list is fresh, and then answered 503 until it hears again.
void TestHostS3::aHostCutOffFromItsGatewayStopsServingWhatItHolds()
{
    GatewayRelay relay(quint16(QUrl(m_ceph->endpoint()).port()));
    const auto host = startRelayedHost(relay);
    QVERIFY(host);
    const QByteArray bytes = png("held while the host is cut off");
    const Answer stored = upload(host->base(), fileForm(bytes));
    QCOMPARE(stored.status, 200);
    QVERIFY(get(stored.link()).body == bytes); // held in memory from now on

    relay.hold(true);
    const auto remove = startRemove({stored.link().section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0)});
    QVERIFY(waitForEnd(*remove, 30'000));
    QVERIFY2(remove->exitCode() == 0, remove->readAllStandardError().constData());

    QTRY_COMPARE_WITH_TIMEOUT(get(stored.link()).status, 503, 20'000);
    QCOMPARE(get(stored.link()).headers.value("cache-control"), QByteArray("no-store"));
    relay.hold(false);
    QTRY_COMPARE_WITH_TIMEOUT(get(stored.link()).status, 410, 30'000);
}

void TestHostS3::noUncheckedBytesAreVouchedFor_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("rangeStatus");
    QTest::newRow("small enough to hold: read whole and checked first") << 300'000 << 503;
    QTest::newRow("too large to hold: a range is never kept") << 2'000'000 << 206;
}

// An object's bytes replaced in the bucket, its checksum and size kept: before any whole GET, neither a range, a HEAD
// nor a 304 may vouch for bytes the host has not checked. What it can check (an image it holds in memory) it checks
// first; a range of a larger one goes out, but with no-store, so that no cache keeps bytes that may not be the name's.
void TestHostS3::noUncheckedBytesAreVouchedFor()
{
    QFETCH(int, size);
    QFETCH(int, rangeStatus);
    QByteArray bytes = imageSamples().at(0).bytes;
    for (int i = 0; bytes.size() < size; ++i)
        bytes += QByteArray::number(i);
    const Answer stored = upload(m_base, fileForm(bytes));
    QCOMPARE(stored.status, 200);
    const QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    int status = 0;
    m_ceph->request(QStringLiteral("PUT"), objectPath(stored.link()), &status, QByteArray(bytes.size(), 'x'),
                    {"x-amz-meta-sha256: " + sha256, "x-amz-meta-size: " + QByteArray::number(bytes.size())});
    QCOMPARE(status, 200);

    const Answer range = get(stored.link(), "GET", {{"Range", "bytes=0-"}});
    QCOMPARE(range.status, rangeStatus);
    QCOMPARE(range.headers.value("cache-control"), QByteArray("no-store"));
    if (rangeStatus == 206) {
        // Read whole, its bytes are found out before the last of them goes: the answer never arrives whole, and the
        // host vouches for the object no more.
        const Answer whole = get(stored.link());
        QVERIFY(whole.body.size() < bytes.size());
        QCOMPARE(get(stored.link(), "HEAD").status, 503);
    } else {
        const QByteArray etag =
            "\"" + stored.link().section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0).toLatin1() + "\"";
        QCOMPARE(get(stored.link(), "HEAD").status, 503);
        QCOMPARE(get(stored.link(), "GET", {{"If-None-Match", etag}}).status, 503);
    }
}

// A fill of the memory that the gateway sends too slowly to finish within a streamed answer's deadline is given up:
// the client hears 503 instead of waiting on a fill that restarts its clock at every read.
void TestHostS3::aFillThatCannotFinishInTimeIsRefused()
{
    GatewayRelay relay(quint16(QUrl(m_ceph->endpoint()).port()));
    const auto host = startRelayedHost(relay);
    QVERIFY(host);
    QByteArray bytes = pngOfSize("filled slowly", 600'000);
    const Answer stored = upload(host->base(), fileForm(bytes));
    QCOMPARE(stored.status, 200);

    // Half a minute for the whole image at this rate, though it never stalls.
    relay.limit(20'000);
    const Answer answer = finish(m_network.get(QNetworkRequest(QUrl(stored.link()))), 90'000);
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-store"));
    relay.limit(0);
    QTRY_COMPARE_WITH_TIMEOUT(get(stored.link()).status, 200, 30'000);
}

// The first readers of an image that is not in memory yet, all at once, wait on one read of the bucket.
// The README promises a stop within 5 s: uploads that wait on a gateway that answers nothing must not stretch it, and
// each of them hears how it ended.
void TestHostS3::aStopEndsInTimeWhileUploadsWaitOnTheGateway()
{
    GatewayRelay relay(quint16(QUrl(m_ceph->endpoint()).port()));
    const auto host = startRelayedHost(relay);
    QVERIFY(host);
    relay.hold(true);
    constexpr int kUploads = 60;
    std::vector<std::unique_ptr<QTcpSocket>> uploads;
    for (int i = 0; i < kUploads; ++i) {
        const QByteArray body = fileForm(png("stopped " + QByteArray::number(i)));
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, host->port());
        QVERIFY(socket->waitForConnected(5'000));
        socket->write("POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(host->port())
                      + "\r\nContent-Type: " + kFormType + "\r\nContent-Length: " + QByteArray::number(body.size())
                      + "\r\nConnection: close\r\n\r\n" + body);
        uploads.push_back(std::move(socket));
    }
    // Every upload is sent, and the first has asked the gateway, which answers nothing: the rest wait behind it.
    const qint64 before = relay.fromHost();
    for (const auto& upload : uploads)
        QTRY_VERIFY_WITH_TIMEOUT(upload->bytesToWrite() == 0, 30'000);
    QTRY_VERIFY_WITH_TIMEOUT(relay.fromHost() > before, 30'000);

    host->requestStop();
    // The promised bound, and a little for the process to end.
    constexpr int kStopLimitMs = 5'000;
    constexpr int kExitMarginMs = 1'500;
    QVERIFY2(host->finished(0, kStopLimitMs + kExitMarginMs), host->output().constData());
    QMap<QByteArray, int> statuses;
    for (const auto& upload : uploads) {
        QTRY_VERIFY_WITH_TIMEOUT(upload->state() == QAbstractSocket::UnconnectedState, 5'000);
        ++statuses[upload->readAll().left(12)];
    }
    QVERIFY2(statuses.value("HTTP/1.1 503") + statuses.value("HTTP/1.1 200") == kUploads,
             qPrintable(QDebug::toString(statuses) + QString::fromUtf8(host->output())));
    relay.hold(false);
}

void TestHostS3::firstReadersAtOnceMakeOneReadOfTheBucket()
{
    GatewayRelay relay(quint16(QUrl(m_ceph->endpoint()).port()));
    const auto host = startRelayedHost(relay, {QStringLiteral("--max-connections-per-address"), QStringLiteral("200")});
    QVERIFY(host);
    QByteArray bytes = pngOfSize("read by many at once", 200'000);
    const Answer stored = upload(host->base(), fileForm(bytes));
    QCOMPARE(stored.status, 200);
    const qsizetype before = m_ceph->gatewayLog().size();

    // Two seconds for a read of it: every reader below asks while the first read is on its way.
    relay.limit(100'000);
    constexpr int kReaders = 48;
    std::vector<std::unique_ptr<QNetworkAccessManager>> clients;
    QList<QNetworkReply*> replies;
    for (int i = 0; i < kReaders; ++i) {
        clients.push_back(std::make_unique<QNetworkAccessManager>());
        replies << clients.back()->get(QNetworkRequest(QUrl(stored.link())));
    }
    for (QNetworkReply* reply : replies) {
        const Answer answer = finish(reply);
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.body == bytes);
    }
    relay.limit(0);
    QCOMPARE(get(host->base() + QStringLiteral("/i/AAAAAAAAAAAAAAAAAAAAAA.png")).status, 404);
    QTRY_VERIFY_WITH_TIMEOUT(m_ceph->gatewayLog().mid(before).contains("AAAAAAAAAAAAAAAAAAAAAA.png"), 10'000);
    QCOMPARE(gatewayGets(before, stored.link()), 1);
}

void TestHostS3::startUpSaysWhatIsWrong_data()
{
    QTest::addColumn<QString>("change");   // what is wrong
    QTest::addColumn<QString>("expected"); // what the one line says
    QTest::newRow("wrong secret") << "secret"
                                  << "S3 keys are refused";
    QTest::newRow("missing bucket") << "bucket"
                                    << "bucket nosuchbucket does not exist";
    QTest::newRow("nothing at the endpoint") << "closed"
                                             << "cannot reach the S3 endpoint";
    QTest::newRow("not an S3 store at the endpoint") << "notS3"
                                                     << "does not answer as an S3 store";
    QTest::newRow("keys file readable by others") << "mode"
                                                  << "chmod 600";
    QTest::newRow("no keys at all") << "nokeys"
                                    << "no S3 access key";
    // The line's number, never its text: what was pasted may be the secret.
    QTest::newRow("a secret where a name goes") << "secretAsName"
                                                << "unknown name on line 3";
    QTest::newRow("a secret on a line of its own") << "secretAlone"
                                                   << "not NAME=VALUE on line 3";
}

void TestHostS3::startUpSaysWhatIsWrong()
{
    QFETCH(QString, change);
    QFETCH(QString, expected);
    m_host.reset();
    LoopbackServer notS3;
    notS3.enqueue(CannedReply::http(200, "<html></html>"));

    QStringList options = m_ceph->hostOptions(m_prefix);
    const auto set = [&](const char* option, const QString& value) {
        options[options.indexOf(QString::fromLatin1(option)) + 1] = value;
    };
    QFile keys(m_data->filePath(QStringLiteral("keys")));
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write("AWS_ACCESS_KEY_ID=" + m_ceph->accessKey().toUtf8() + "\nAWS_SECRET_ACCESS_KEY="
               + (change == QStringLiteral("secret") ? QByteArray("not-the-secret") : m_ceph->secretKey().toUtf8())
               + "\n");
    if (change == QStringLiteral("secretAsName"))
        keys.write(m_ceph->secretKey().toUtf8() + "=x\n");
    if (change == QStringLiteral("secretAlone"))
        keys.write(m_ceph->secretKey().toUtf8() + "\n");
    keys.close();
    keys.setPermissions(change == QStringLiteral("mode") ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther
                                                         : QFile::ReadOwner | QFile::WriteOwner);
    set("--s3-keys-file", keys.fileName());
    if (change == QStringLiteral("bucket"))
        set("--s3-bucket", QStringLiteral("nosuchbucket"));
    if (change == QStringLiteral("closed"))
        set("--s3-endpoint", QStringLiteral("http://127.0.0.1:%1").arg(LoopbackServer::closedPort()));
    if (change == QStringLiteral("notS3"))
        set("--s3-endpoint", notS3.url({}).toString());

    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
        environment.remove(QString::fromLatin1(name));
    host.setProcessEnvironment(environment);
    if (change == QStringLiteral("nokeys"))
        options = options.mid(0, options.indexOf(QStringLiteral("--s3-keys-file")));
    host.start(QStringLiteral(BRENVAST_HOST_BINARY),
               QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--data"),
                           m_data->filePath(QStringLiteral("refused"))}
                   + options);
    // Waited for in the event loop, where the stand-in server answers.
    QVERIFY(QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, 30'000));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 1);
    const QString said = QString::fromUtf8(host.readAllStandardError()).trimmed();
    QVERIFY2(said.contains(expected), qPrintable(said));
    QVERIFY2(!said.contains(QLatin1Char('\n')), qPrintable(said)); // one line
    // Not even a part of it.
    const QString secret = m_ceph->secretKey();
    for (qsizetype at = 0; at + kSecretPiece <= secret.size(); ++at)
        QVERIFY2(!said.contains(secret.mid(at, kSecretPiece)), qPrintable(said));
}

void TestHostS3::theSecretIsInNoLogAndNoCommandLine()
{
    m_host.reset();
    QStringList options = m_ceph->hostOptions(m_prefix);
    options = options.mid(0, options.indexOf(QStringLiteral("--s3-keys-file"))); // keys from the environment
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), m_ceph->accessKey());
    environment.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), m_ceph->secretKey());
    host.setProcessEnvironment(environment);
    host.start(QStringLiteral(BRENVAST_HOST_BINARY),
               QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--data"),
                           m_data->filePath(QStringLiteral("env"))}
                   + options);
    QByteArray said;
    const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            said += host.readAllStandardError();
            return listening.match(QString::fromUtf8(said)).hasMatch() || host.state() == QProcess::NotRunning;
        },
        20'000));
    const QString base =
        QStringLiteral("http://127.0.0.1:%1").arg(listening.match(QString::fromUtf8(said)).captured(1));

    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(host.processId()));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    QVERIFY(!commandLine.readAll().contains(m_ceph->secretKey().toUtf8()));

    // Traffic of every kind, failures included, so that every kind of log line is written.
    const QString link = upload(base, fileForm(png("logged"))).link();
    QCOMPARE(get(link).status, 200);
    QCOMPARE(get(base + QStringLiteral("/i/AAAAAAAAAAAAAAAAAAAAAA.png")).status, 404);
    QCOMPARE(upload(base, fileForm("<html>")).status, 415);
    QVERIFY(m_ceph->stopGateway());
    QCOMPARE(upload(base, fileForm(png("refused"))).status, 503);
    QVERIFY(m_ceph->startGateway());

    m_network.clearConnectionCache();
    host.terminate();
    QVERIFY(waitForEnd(host, 15'000));
    said += host.readAllStandardError();
    QVERIFY(said.contains("S3 store failed")); // the failed attempts were logged
    QVERIFY2(!said.contains(m_ceph->secretKey().toUtf8()), said.constData());
}

QTEST_MAIN(TestHostS3)
#include "tst_host_s3.moc"
