// brenvast-host's thumbnails against the real host, on the local store or (BRENVAST_TEST_STORE=s3) on a real Ceph
// RADOS Gateway started for the run: each type the host takes, turned as its orientation says; what has none or
// cannot have one answered in words; many requests and two hosts making one thumbnail once; `remove` taking it along;
// HEAD, ETag and 304. Images come from ImageMagick and exiftool, thumbnails are read back by libwebp's dwebp.
#include "CephS3.h"
#include "HostProcess.h"
#include "ImageSamples.h"
#include "ProcessEnd.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {
constexpr int kToolMs = 30'000;
constexpr int kRequestMs = 60'000;
// The host's default, which a GIF whose screen is 10,000 pixels square just meets.
constexpr qint64 kDefaultMaxPixels = 100'000'000;

struct Reply {
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

Reply finish(QNetworkReply* reply)
{
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        if (!done.wait(kRequestMs))
            qFatal("request did not finish");
    }
    Reply answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), {}};
    for (const auto& [name, value] : reply->rawHeaderPairs())
        answer.headers.insert(name.toLower(), value);
    reply->deleteLater();
    return answer;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += char((value >> shift) & 0xff);
    return bytes;
}

// A PNG whose chunks are whole and sound, as the upload's filter wants, but whose image data is no zlib stream.
QByteArray brokenPng()
{
    QByteArray noise;
    for (int i = 0; i < 2000; ++i)
        noise += char((i * 7919 + 13) % 251);
    return QByteArray("\x89PNG\r\n\x1A\n", 8)
           + pngChunk("IHDR", bigEndian32(400) + bigEndian32(200) + QByteArray("\x08\x02\0\0\0", 5))
           + pngChunk("IDAT", noise) + pngChunk("IEND", {});
}

// A GIF whose screen is 10,000 pixels square, with one pixel of image: within the host's pixel limit, but a decoder
// would hold 400 MB of canvas for it.
QByteArray hugeScreenGif()
{
    return QByteArray("GIF89a\x10\x27\x10\x27\0\0\0\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3B", 30);
}
} // namespace

class TestHostThumbnails : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void eachTypeGetsItsThumbnailTurned_data();
    void eachTypeGetsItsThumbnailTurned();
    void whatHasNoThumbnailIsAnsweredInWords_data();
    void whatHasNoThumbnailIsAnsweredInWords();
    void manyRequestsAtOnceMakeItOnce();
    void twoHostsOnOneStoreMakeItOnce();
    void removeTakesTheThumbnailAlong();
    void deleteLinkTakesTheThumbnailAlong();
    void headEtagAndNotModified();

private:
    bool s3() const { return m_ceph != nullptr; }
    std::unique_ptr<HostProcess> startHost(const QStringList& extra = {});
    Reply get(const QString& base, const QString& path, const QByteArray& method = "GET",
              const QList<QPair<QByteArray, QByteArray>>& headers = {});
    Reply upload(const QString& base, const QByteArray& bytes, const QString& fileName);
    // The upload's thumbnail path ("/thumb/<id>.<ext>"), checked against the reply's thumb.
    QString uploadForThumbnail(const QString& base, const QByteArray& bytes, const QString& fileName);
    // A figure of the host's /metrics, by its full name with labels.
    qint64 metric(const QString& base, const QByteArray& name);
    qint64 made(const QString& base) { return metric(base, "brenvast_thumbnails_total{outcome=\"made\"}"); }
    // Whether the store keeps a thumbnail for the id, looked at beside the host.
    bool kept(const QString& id);
    QByteArray fixture(const QStringList& convert, int orientation = 0);
    QImage decoded(const QByteArray& webp);

    std::unique_ptr<CephS3> m_ceph;
    std::unique_ptr<QTemporaryDir> m_data;
    QTemporaryDir m_tools;
    QString m_prefix;
    int m_run = 0;
    int m_hosts = 0;
    std::unique_ptr<HostProcess> m_host;
    QString m_base;
    QNetworkAccessManager m_network;
};

void TestHostThumbnails::initTestCase()
{
    for (const char* tool : {"convert", "exiftool", "dwebp"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/deps test)").arg(QLatin1String(tool))));
    QVERIFY(m_tools.isValid());
    if (qEnvironmentVariable("BRENVAST_TEST_STORE") != QLatin1String("s3"))
        return;
    if (const QString missing = CephS3::missingTool(); !missing.isEmpty())
        QSKIP(qPrintable(missing + QStringLiteral(" is missing: scripts/deps s3")));
    m_ceph = std::make_unique<CephS3>();
    QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
}

void TestHostThumbnails::cleanupTestCase()
{
    m_ceph.reset();
}

void TestHostThumbnails::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    if (s3())
        m_prefix = m_ceph->runPrefix() + QStringLiteral("thumbs-%1/").arg(++m_run); // a bucket of each test's own
    m_host = startHost();
    QVERIFY(m_host);
    m_base = m_host->base();
}

void TestHostThumbnails::cleanup()
{
    m_network.clearConnectionCache(); // idle keep-alive connections would hold the host's graceful stop
    m_host.reset();
    m_data.reset();
}

std::unique_ptr<HostProcess> TestHostThumbnails::startHost(const QStringList& extra)
{
    // On S3 each host has a folder of its own for its temporary files, and the bucket is shared; a local store is the
    // folder, which one host uses at a time.
    const QString folder = s3() ? m_data->filePath(QStringLiteral("host-%1").arg(++m_hosts)) : m_data->path();
    auto host = std::make_unique<HostProcess>(folder);
    if (!host->start((s3() ? m_ceph->hostOptions(m_prefix) : QStringList()) + extra))
        return nullptr;
    return host;
}

Reply TestHostThumbnails::get(const QString& base, const QString& path, const QByteArray& method,
                              const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest request{QUrl(base + path)};
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return finish(m_network.sendCustomRequest(request, method));
}

Reply TestHostThumbnails::upload(const QString& base, const QByteArray& bytes, const QString& fileName)
{
    QNetworkRequest request{QUrl(base + QStringLiteral("/api/image.ali"))};
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=bOuNdArY");
    const QByteArray body = "--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\""
                            + fileName.toUtf8() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes
                            + "\r\n--bOuNdArY--\r\n";
    return finish(m_network.post(request, body));
}

QString TestHostThumbnails::uploadForThumbnail(const QString& base, const QByteArray& bytes, const QString& fileName)
{
    const Reply uploaded = upload(base, bytes, fileName);
    if (uploaded.status != 200) {
        qWarning("upload: %d %s", uploaded.status, uploaded.body.constData());
        return {};
    }
    const QString link = uploaded.json().value(u"imgurl").toString();
    const QString thumb = uploaded.json().value(u"thumb").toString();
    const QString name = link.mid(link.lastIndexOf(u'/') + 1);
    if (thumb != base + QStringLiteral("/thumb/") + name) {
        qWarning("thumb %s for %s", qPrintable(thumb), qPrintable(link));
        return {};
    }
    return thumb.mid(base.size());
}

qint64 TestHostThumbnails::metric(const QString& base, const QByteArray& name)
{
    const Reply metrics = get(base, QStringLiteral("/metrics"));
    for (const QByteArray& line : metrics.body.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    return -1;
}

bool TestHostThumbnails::kept(const QString& id)
{
    if (!s3())
        return QFile::exists(m_data->filePath(QStringLiteral("r/thumbs/") + id + QStringLiteral(".webp")));
    // Records sit beside the images: "<prefix>.records/" for the prefix "<prefix>/".
    QString records = m_prefix;
    records.chop(1);
    return m_ceph->objectCount(records + QStringLiteral(".records/thumbs/") + id) > 0;
}

QByteArray TestHostThumbnails::fixture(const QStringList& convert, int orientation)
{
    const auto run = [&](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(m_tools.path());
        process.start(program, arguments);
        const bool ran =
            waitForEnd(process, kToolMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ran)
            qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return ran;
    };
    const QString name = convert.last();
    if (!run(QStringLiteral("convert"), convert))
        return {};
    if (orientation
        && !run(QStringLiteral("exiftool"),
                {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-n"),
                 QStringLiteral("-Orientation=%1").arg(orientation), name}))
        return {};
    QFile file(m_tools.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage TestHostThumbnails::decoded(const QByteArray& webp)
{
    const QString in = m_tools.filePath(QStringLiteral("read.webp"));
    const QString out = m_tools.filePath(QStringLiteral("read.png"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(webp) != webp.size())
        return {};
    file.close();
    QProcess dwebp;
    dwebp.start(QStringLiteral("dwebp"), {QStringLiteral("-quiet"), in, QStringLiteral("-o"), out});
    if (!waitForEnd(dwebp, kToolMs) || dwebp.exitCode() != 0)
        return {};
    return QImage(out);
}

namespace {
// Red on the left, blue on the right, for convert.
QStringList halves(int width, int height, const QString& name, const QStringList& extra = {})
{
    return QStringList{QStringLiteral("-size"),
                       QStringLiteral("%1x%2").arg(width).arg(height),
                       QStringLiteral("xc:red"),
                       QStringLiteral("-fill"),
                       QStringLiteral("blue"),
                       QStringLiteral("-draw"),
                       QStringLiteral("rectangle %1,0 %2,%3").arg(width / 2).arg(width - 1).arg(height - 1)}
           + extra + QStringList{name};
}

bool reddish(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}
} // namespace

void TestHostThumbnails::eachTypeGetsItsThumbnailTurned_data()
{
    QTest::addColumn<QStringList>("convert");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("size");
    QTest::newRow("JPEG") << halves(400, 200, QStringLiteral("a.jpg")) << 0 << QSize(320, 160);
    // Rotate 90 CW: the red left half comes to the top, and the thumbnail stands upright.
    QTest::newRow("JPEG, orientation 6") << halves(400, 200, QStringLiteral("b.jpg")) << 6 << QSize(160, 320);
    QTest::newRow("PNG") << halves(400, 200, QStringLiteral("c.png")) << 0 << QSize(320, 160);
    QTest::newRow("PNG, orientation 6") << halves(400, 200, QStringLiteral("d.png")) << 6 << QSize(160, 320);
    QTest::newRow("WebP, orientation 6") << halves(400, 200, QStringLiteral("e.webp")) << 6 << QSize(160, 320);
    QTest::newRow("BMP") << halves(400, 200, QStringLiteral("f.bmp")) << 0 << QSize(320, 160);
    // Red, then blue: the first frame.
    QTest::newRow("animated GIF") << QStringList{QStringLiteral("-delay"),  QStringLiteral("10"),
                                                 QStringLiteral("-size"),   QStringLiteral("400x200"),
                                                 QStringLiteral("xc:red"),  QStringLiteral("-size"),
                                                 QStringLiteral("400x200"), QStringLiteral("xc:blue"),
                                                 QStringLiteral("g.gif")}
                                  << 0 << QSize(320, 160);
    QTest::newRow("small, as it is") << halves(120, 80, QStringLiteral("h.png")) << 0 << QSize(120, 80);
}

void TestHostThumbnails::eachTypeGetsItsThumbnailTurned()
{
    QFETCH(QStringList, convert);
    QFETCH(int, orientation);
    const QByteArray image = fixture(convert, orientation);
    QVERIFY(!image.isEmpty());
    const QString path = uploadForThumbnail(m_base, image, convert.last());
    QVERIFY(!path.isEmpty());
    const Reply thumbnail = get(m_base, path);
    QCOMPARE(thumbnail.status, 200);
    QCOMPARE(thumbnail.headers.value("content-type"), QByteArray("image/webp"));
    const QImage read = decoded(thumbnail.body);
    QTEST(read.size(), "size");
    QVERIFY2(reddish(read.pixel(3, 3)), qPrintable(QString::number(read.pixel(3, 3), 16)));
    // Kept in the store, and served from there the next time.
    QVERIFY(kept(path.section(u'/', 2).section(u'.', 0, 0)));
    QCOMPARE(get(m_base, path).body, thumbnail.body);
    QCOMPARE(made(m_base), 1);
}

void TestHostThumbnails::whatHasNoThumbnailIsAnsweredInWords_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<int>("status");
    QTest::newRow("PSD: a type without thumbnails") << QByteArray("psd") << 415;
    QTest::newRow("a PNG that does not decode") << QByteArray("broken") << 422;
    QTest::newRow("a GIF whose canvas is past the memory limit") << QByteArray("screen") << 422;
    QTest::newRow("past the pixel limit of the host that serves it") << QByteArray("pixels") << 422;
    QTest::newRow("an id never stored") << QByteArray("unknown") << 404;
}

void TestHostThumbnails::whatHasNoThumbnailIsAnsweredInWords()
{
    QFETCH(QByteArray, kind);
    QString path;
    if (kind == "psd") {
        const Reply uploaded =
            upload(m_base, fixture(halves(40, 20, QStringLiteral("p.psd"))), QStringLiteral("p.psd"));
        QCOMPARE(uploaded.status, 200);
        QVERIFY(!uploaded.json().contains(u"thumb"));
        const QString link = uploaded.json().value(u"imgurl").toString();
        path = QStringLiteral("/thumb/") + link.mid(link.lastIndexOf(u'/') + 1);
    } else if (kind == "broken") {
        path = uploadForThumbnail(m_base, brokenPng(), QStringLiteral("broken.png"));
    } else if (kind == "screen") {
        path = uploadForThumbnail(m_base, hugeScreenGif(), QStringLiteral("screen.gif"));
    } else if (kind == "pixels") {
        // Stored by a host that takes it, then asked of one that takes fewer pixels.
        path = uploadForThumbnail(m_base, fixture(halves(400, 200, QStringLiteral("q.png"))), QStringLiteral("q.png"));
        m_network.clearConnectionCache();
        m_host.reset();
        m_host = startHost({QStringLiteral("--max-pixels"), QStringLiteral("50000")});
        QVERIFY(m_host);
        m_base = m_host->base();
    } else {
        path = QStringLiteral("/thumb/AAAAAAAAAAAAAAAAAAAAAA.png");
    }
    QVERIFY(!path.isEmpty());
    const Reply refused = get(m_base, path);
    QTEST(refused.status, "status");
    QCOMPARE(refused.json().value(u"code").toInt(), refused.status);
    const QString words = refused.json().value(u"msg").toString();
    QVERIFY2(
        std::any_of(words.begin(), words.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; }),
        qPrintable(words));
    // Asked again, the same answer; an image that does not decode is not decoded again.
    QCOMPARE(get(m_base, path).status, refused.status);
    QCOMPARE(made(m_base), 0);
    if (kind == "broken")
        QCOMPARE(metric(m_base, "brenvast_thumbnails_total{outcome=\"failed\"}"), 1);
    QCOMPARE(get(m_base, QStringLiteral("/healthz")).status, 200);
}

void TestHostThumbnails::manyRequestsAtOnceMakeItOnce()
{
    const QString path = uploadForThumbnail(m_base,
                                            fixture({QStringLiteral("-size"), QStringLiteral("3000x2000"),
                                                     QStringLiteral("plasma:"), QStringLiteral("many.jpg")}),
                                            QStringLiteral("many.jpg"));
    QVERIFY(!path.isEmpty());
    // Managers of their own, each with its own connections, so that the requests are at the host at once.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    std::vector<QNetworkReply*> replies;
    for (int i = 0; i < 12; ++i) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        replies.push_back(managers.back()->get(QNetworkRequest(QUrl(m_base + path))));
    }
    QByteArray first;
    for (QNetworkReply* reply : replies) {
        const Reply answer = finish(reply);
        QCOMPARE(answer.status, 200);
        if (first.isEmpty())
            first = answer.body;
        QCOMPARE(answer.body, first);
    }
    QCOMPARE(made(m_base), 1);
    QCOMPARE(metric(m_base, "brenvast_thumbnails_total{outcome=\"kept_elsewhere\"}"), 0);
}

void TestHostThumbnails::twoHostsOnOneStoreMakeItOnce()
{
    if (!s3())
        QSKIP("a local store is one host's; hosts share a bucket");
    std::unique_ptr<HostProcess> other = startHost();
    QVERIFY(other);
    const QString otherBase = other->base();
    // Made by the first, then served by the second from the store.
    const QString path =
        uploadForThumbnail(m_base, fixture(halves(400, 200, QStringLiteral("two.jpg"))), QStringLiteral("two.jpg"));
    QVERIFY(!path.isEmpty());
    const Reply first = get(m_base, path);
    QCOMPARE(first.status, 200);
    const Reply second = get(otherBase, path);
    QCOMPARE(second.status, 200);
    QCOMPARE(second.body, first.body);
    QCOMPARE(made(m_base), 1);
    QCOMPARE(made(otherBase), 0);

    // Asked of both at once: whichever keeps it first, both serve that one, and it was kept once.
    const QString both = uploadForThumbnail(m_base,
                                            fixture({QStringLiteral("-size"), QStringLiteral("2000x1500"),
                                                     QStringLiteral("plasma:"), QStringLiteral("both.jpg")}),
                                            QStringLiteral("both.jpg"));
    QVERIFY(!both.isEmpty());
    QNetworkAccessManager otherNetwork;
    QNetworkReply* fromFirst = m_network.get(QNetworkRequest(QUrl(m_base + both)));
    QNetworkReply* fromSecond = otherNetwork.get(QNetworkRequest(QUrl(otherBase + both)));
    const Reply a = finish(fromFirst);
    const Reply b = finish(fromSecond);
    QCOMPARE(a.status, 200);
    QCOMPARE(b.status, 200);
    QCOMPARE(a.body, b.body);
    QCOMPARE(made(m_base) + made(otherBase), 2); // one for each image
    otherNetwork.clearConnectionCache();
    m_network.clearConnectionCache();
}

void TestHostThumbnails::removeTakesTheThumbnailAlong()
{
    const QString path =
        uploadForThumbnail(m_base, fixture(halves(400, 200, QStringLiteral("gone.png"))), QStringLiteral("gone.png"));
    QVERIFY(!path.isEmpty());
    QCOMPARE(get(m_base, path).status, 200);
    const QString id = path.section(u'/', 2).section(u'.', 0, 0);
    QVERIFY(kept(id));

    // As the operator runs it, beside the running host.
    QProcess remove;
    remove.start(QStringLiteral(BRENVAST_HOST_BINARY),
                 QStringList{QStringLiteral("remove")}
                     + (s3() ? m_ceph->hostOptions(m_prefix) : QStringList{QStringLiteral("--data"), m_data->path()})
                     + QStringList{id});
    QVERIFY(waitForEnd(remove, kToolMs));
    QVERIFY2(remove.exitCode() == 0, remove.readAllStandardError().constData());
    QVERIFY(!kept(id));
    // The host sees the removal within a second or so.
    QTRY_COMPARE_WITH_TIMEOUT(get(m_base, path).status, 410, 10'000);
    QVERIFY(!kept(id));
}

void TestHostThumbnails::deleteLinkTakesTheThumbnailAlong()
{
    const Reply uploaded =
        upload(m_base, fixture(halves(400, 200, QStringLiteral("deleted.png"))), QStringLiteral("deleted.png"));
    QCOMPARE(uploaded.status, 200);
    const QString thumb = uploaded.json().value(u"thumb").toString().mid(m_base.size());
    QCOMPARE(get(m_base, thumb).status, 200);
    const QString id = thumb.section(u'/', 2).section(u'.', 0, 0);
    QVERIFY(kept(id));

    // The upload's own delete link, as a page posts it: the last claim goes, and the image and its thumbnail with it.
    const QUrl link(uploaded.json().value(u"delete").toString());
    QVERIFY(link.isValid() && !link.fragment().isEmpty());
    QNetworkRequest request{QUrl(m_base + link.path())};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    const Reply deleted = finish(m_network.post(request, "secret=" + link.fragment().toLatin1()));
    QVERIFY2(deleted.status == 200, deleted.body.constData());
    QVERIFY(!kept(id));
    QCOMPARE(get(m_base, uploaded.json().value(u"imgurl").toString().mid(m_base.size())).status, 404);
}

void TestHostThumbnails::headEtagAndNotModified()
{
    const QString path =
        uploadForThumbnail(m_base, fixture(halves(400, 200, QStringLiteral("tag.jpg"))), QStringLiteral("tag.jpg"));
    QVERIFY(!path.isEmpty());
    // A HEAD first: it makes the thumbnail too, and says what a GET would send.
    const Reply head = get(m_base, path, "HEAD");
    QCOMPARE(head.status, 200);
    QVERIFY(head.body.isEmpty());
    const Reply whole = get(m_base, path);
    QCOMPARE(whole.status, 200);
    QCOMPARE(head.headers.value("content-length").toLongLong(), whole.body.size());
    const QByteArray tag = whole.headers.value("etag");
    QVERIFY(tag.startsWith('"') && tag.endsWith('"'));
    QCOMPARE(head.headers.value("etag"), tag);
    QVERIFY(whole.headers.value("cache-control").contains("immutable"));
    QCOMPARE(whole.headers.value("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(whole.headers.value("content-security-policy"), QByteArray("default-src 'none'"));

    const Reply same = get(m_base, path, "GET", {{"If-None-Match", "\"other\", " + tag}});
    QCOMPARE(same.status, 304);
    QVERIFY(same.body.isEmpty());
    QCOMPARE(same.headers.value("etag"), tag);
    QCOMPARE(get(m_base, path, "GET", {{"If-None-Match", "\"other\""}}).status, 200);
    QCOMPARE(made(m_base), 1);
}

QTEST_GUILESS_MAIN(TestHostThumbnails)
#include "tst_host_thumbnails.moc"
