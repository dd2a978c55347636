// The real brenvast-host, run as a process on an ephemeral loopback port with a temporary data folder: uploads of
// every image type through every endpoint, refusals, network images, serving, crash safety, and the real window
// uploading to it end to end.
#include "HostProcess.h"
#include "ImageSamples.h"
#include "LoopbackServer.h"
#include "MultipartForm.h"
#include "Unit1.h"
#include "WindowAgainstHost.h"

#include <QDir>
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
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {
using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Answer {
    int status = 0;
    QByteArray body;
    QNetworkReply* reply = nullptr; // for headers; owned by the test's manager
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};
} // namespace

class TestHost : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void everyTypeThroughEveryEndpointComesBackByteForByte_data();
    void everyTypeThroughEveryEndpointComesBackByteForByte();
    void uploadsThatAreRefused_data();
    void uploadsThatAreRefused();
    void sameBytesGiveTheSameLinkAndOneFile();
    void networkImages_data();
    void networkImages();
    void privateAddressesAreNotFetched();
    void servingHeadRangeAndEtag();
    void uploadsOnlyFromAllowedNetworks();
    void killedMidUploadLeavesNothingBehind();
    void stopLetsARunningUploadFinish();
    void aStopSeenWhileTheTestWaitedCountsAsFinished();
    void theWindowUploadsToTheHostEndToEnd();

    void fetchThreadThatCannotStartLeaksNothing();
    void uploadsFromWebPagesOfOtherSitesAreRefused_data();
    void uploadsFromWebPagesOfOtherSitesAreRefused();
    void theFrontPageSpeaksTheBrowsersLanguage_data();
    void theFrontPageSpeaksTheBrowsersLanguage();
    void onlyTheFrontPagesFormReadsAPage_data();
    void onlyTheFrontPagesFormReadsAPage();
    void oneHostPerDataFolderAndOnlyItsOwnLeftoversGo();
    void readOnlyDataFolderStopsTheStart();
    void damagedStoredImageIsRepairedByTheSameUpload();
    void stopDuringNameResolutionEndsInTime_data();
    void stopDuringNameResolutionEndsInTime();
    void clientTextCannotForgeLogLines();
    void hangUpAndBrokenPipeDoNotStopTheHost();
    void conditionalAndRangeHeaders_data();
    void conditionalAndRangeHeaders();
    void dimensionsAreWhatTheHeaderSays_data();
    void dimensionsAreWhatTheHeaderSays();

private:
    void startHost(const QStringList& extra = {});
    void stopHost();
    Answer upload(const QByteArray& body, const QByteArray& contentType,
                  const QString& path = QStringLiteral("/api/image.ali"));
    Answer uploadFile(const QByteArray& bytes, const QString& fileName,
                      const QString& path = QStringLiteral("/api/image.ali"));
    Answer uploadAddress(const QString& address);
    Answer get(const QString& url, const QByteArray& method = "GET", const Headers& = {});
    QStringList storedFiles(const QString& folder = QStringLiteral("i")) const;

    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<HostProcess> m_host;
    QString m_base;
};

void TestHost::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    startHost({QStringLiteral("--allow-private-fetch")});
}

void TestHost::cleanup()
{
    stopHost();
    m_data.reset();
}

void TestHost::startHost(const QStringList& extra)
{
    stopHost();
    m_host = std::make_unique<HostProcess>(m_data->path());
    QVERIFY(m_host->start(extra));
    m_base = m_host->base();
}

void TestHost::stopHost()
{
    m_network.clearConnectionCache(); // idle keep-alive connections would hold the host's graceful stop
    m_host.reset();
}

Answer TestHost::upload(const QByteArray& body, const QByteArray& contentType, const QString& path)
{
    QNetworkRequest request(QUrl(m_base + path));
    request.setRawHeader("Content-Type", contentType);
    QNetworkReply* reply = m_network.post(request, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(60'000))
        qFatal("upload did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

Answer TestHost::uploadFile(const QByteArray& bytes, const QString& fileName, const QString& path)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(fileName));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write a sample");
    file.close();
    MultipartForm form; // the window's own form, byte for byte
    if (form.addFile(QStringLiteral("Filedata"), file.fileName(), QStringLiteral("image/x-png")))
        qFatal("cannot read a sample");
    form.addText(QStringLiteral("file"), QStringLiteral("multipart"));
    const QByteArray type = form.contentType();
    return upload(form.takeBody(), type, path);
}

Answer TestHost::uploadAddress(const QString& address)
{
    MultipartForm form;
    form.addText(QStringLiteral("imgurl"), address);
    form.addText(QStringLiteral("Filedata"), QStringLiteral("Filedata"));
    const QByteArray type = form.contentType();
    return upload(form.takeBody(), type);
}

Answer TestHost::get(const QString& url, const QByteArray& method, const Headers& headers)
{
    QNetworkRequest request{QUrl(url)};
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // A custom "HEAD" would wait for the body that its Content-Length announces.
    QNetworkReply* reply = method == "HEAD" ? m_network.head(request) : m_network.sendCustomRequest(request, method);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("request did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

QStringList TestHost::storedFiles(const QString& folder) const
{
    return QDir(m_data->filePath(folder)).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
}

void TestHost::everyTypeThroughEveryEndpointComesBackByteForByte_data()
{
    addEveryTypeThroughEveryEndpoint();
}

void TestHost::everyTypeThroughEveryEndpointComesBackByteForByte()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, extension);
    QFETCH(QByteArray, mediaType);
    QFETCH(QByteArray, bytes);

    // The name says .png whatever the bytes are: the type comes from the bytes alone.
    const Answer answer = uploadFile(bytes, QStringLiteral("upload.png"), endpoint);

    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.reply->rawHeader("Content-Type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(answer.json().value(QStringLiteral("code")).toInt(), 200);
    QCOMPARE(answer.json().value(QStringLiteral("type")).toString(), QString::fromLatin1(mediaType));
    const QString link = answer.json().value(QStringLiteral("imgurl")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^%1/i/[A-Za-z0-9_-]{22}\\.%2$").arg(m_base, extension))
                 .match(link)
                 .hasMatch(),
             qPrintable(link));
    const Answer back = get(link);
    QCOMPARE(back.status, 200);
    QVERIFY(back.body == bytes);
    QCOMPARE(back.reply->rawHeader("Content-Type"), mediaType);
    QCOMPARE(back.reply->rawHeader("X-Content-Type-Options"), QByteArray("nosniff"));
}

void TestHost::uploadsThatAreRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");

    MultipartForm text(QByteArray("b0undary"));
    text.addText(QStringLiteral("file"), QStringLiteral("multipart"));
    QTest::newRow("no Filedata: 400") << text.takeBody() << QByteArray("multipart/form-data; boundary=b0undary") << 400;
    QTest::newRow("not a form: 400") << QByteArray("Filedata=x") << QByteArray("application/x-www-form-urlencoded")
                                     << 400;
    const QByteArray part = "--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n"
                            "Content-Type: image/png\r\n\r\n";
    QTest::newRow("HTML named .png: 415") << part + "<!doctype html><script>alert(1)</script>\r\n--bOuNdArY--\r\n"
                                          << QByteArray("multipart/form-data; boundary=bOuNdArY") << 415;
    QTest::newRow("SVG named .png: 415") << part + "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\r\n--bOuNdArY--\r\n"
                                         << QByteArray("multipart/form-data; boundary=bOuNdArY") << 415;
    QTest::newRow("over the size limit: 413")
        << part + "\x89PNG\r\n\x1A\n" + QByteArray(30'000, 'x') + "\r\n--bOuNdArY--\r\n"
        << QByteArray("multipart/form-data; boundary=bOuNdArY") << 413;
    QTest::newRow("two files in one form: 400")
        << part + "\x89PNG\r\n\x1A\n one\r\n" + part + "\x89PNG\r\n\x1A\n two\r\n--bOuNdArY--\r\n"
        << QByteArray("multipart/form-data; boundary=bOuNdArY") << 400;
    QTest::newRow("media type in capitals: 200")
        << part + imageSamples(" capitals").at(1).bytes + "\r\n--bOuNdArY--\r\n"
        << QByteArray("MULTIPART/FORM-DATA; BOUNDARY=bOuNdArY") << 200;
    QTest::newRow("doubled Content-Type of older clients: 200")
        << part + imageSamples(" doubled").at(1).bytes + "\r\n--bOuNdArY--\r\n"
        << QByteArray("multipart/form-data, multipart/form-data; boundary=bOuNdArY") << 200;
}

void TestHost::uploadsThatAreRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    startHost({QStringLiteral("--max-size"), QStringLiteral("20000")});

    const Answer answer = upload(body, contentType);

    QCOMPARE(answer.status, status);
    QCOMPARE(answer.json().value(QStringLiteral("code")).toInt(), status);
    QVERIFY(
        !answer.json().value(status == 200 ? QStringLiteral("imgurl") : QStringLiteral("msg")).toString().isEmpty());
    QCOMPARE(storedFiles().size(), status == 200 ? 1 : 0);
    QCOMPARE(storedFiles(QStringLiteral(".incoming")), QStringList());
}

void TestHost::sameBytesGiveTheSameLinkAndOneFile()
{
    const QByteArray bytes = imageSamples().at(1).bytes;
    const Answer first = uploadFile(bytes, QStringLiteral("a.png"), QStringLiteral("/api/image.ali"));
    const Answer second = uploadFile(bytes, QStringLiteral("other name.png"), QStringLiteral("/api/image.sogou"));
    QCOMPARE(first.status, 200);
    QCOMPARE(second.json().value(QStringLiteral("imgurl")), first.json().value(QStringLiteral("imgurl")));
    QCOMPARE(storedFiles().size(), 1);
    QCOMPARE(storedFiles(QStringLiteral(".incoming")), QStringList());
}

void TestHost::networkImages_data()
{
    QTest::addColumn<QList<CannedReply>>("replies"); // what the image's server answers, in order
    QTest::addColumn<QString>("address");            // IMAGES stands for the image server
    QTest::addColumn<int>("status");

    const QByteArray png = imageSamples().at(1).bytes;
    QTest::newRow("image: 200") << QList<CannedReply>{CannedReply::http(200, png)} << "IMAGES/cat.png" << 200;
    QTest::newRow("blanks around the address are trimmed")
        << QList<CannedReply>{CannedReply::http(200, png)} << " IMAGES/cat.png\r\n"
        << 200;
    QTest::newRow("one redirect: 200") << QList<CannedReply>{CannedReply::http(302, {}, "Location: /b.png\r\n"),
                                                             CannedReply::http(200, png)}
                                       << "IMAGES/a.png" << 200;
    QList<CannedReply> loop;
    for (int i = 0; i < 4; ++i)
        loop << CannedReply::http(302, {}, "Location: /loop.png\r\n");
    QTest::newRow("redirect loop: 502") << loop << "IMAGES/loop.png" << 502;
    QTest::newRow("too big: 413") << QList<CannedReply>{CannedReply::http(200, png + QByteArray(30'000, 'x'))}
                                  << "IMAGES/big.png" << 413;
    QTest::newRow("not an image: 422") << QList<CannedReply>{CannedReply::http(200, "<html></html>")}
                                       << "IMAGES/page.png" << 422;
    QTest::newRow("404: 502") << QList<CannedReply>{CannedReply::http(404, "gone")} << "IMAGES/gone.png" << 502;
    QTest::newRow("3xx without Location is no image: 502")
        << QList<CannedReply>{CannedReply::http(302, png)} << "IMAGES/moved.png" << 502;
    QTest::newRow("3xx with an empty Location: 502")
        << QList<CannedReply>{CannedReply::http(301, {}, "Location: \r\n")} << "IMAGES/empty.png" << 502;
    QTest::newRow("file address: 422") << QList<CannedReply>{} << QStringLiteral("file:///etc/passwd") << 422;
    QTest::newRow("data address: 422") << QList<CannedReply>{} << "data:image/png;base64,iVBORw0KGgo=" << 422;
}

void TestHost::networkImages()
{
    QFETCH(QList<CannedReply>, replies);
    QFETCH(QString, address);
    QFETCH(int, status);
    startHost({QStringLiteral("--allow-private-fetch"), QStringLiteral("--max-size"), QStringLiteral("20000")});
    LoopbackServer images;
    for (const CannedReply& reply : replies)
        images.enqueue(reply);
    address.replace(QStringLiteral("IMAGES"), images.url({}).toString());

    const Answer answer = uploadAddress(address);

    QCOMPARE(answer.status, status);
    QVERIFY(!answer.json().value(QStringLiteral("msg")).toString().startsWith(QStringLiteral("上传文件为空")));
    QCOMPARE(images.unexpectedRequests(), 0);
    QCOMPARE(images.requests().size(), replies.size());
    QCOMPARE(storedFiles().size(), status == 200 ? 1 : 0);
    QCOMPARE(storedFiles(QStringLiteral(".incoming")), QStringList());
}

void TestHost::privateAddressesAreNotFetched()
{
    // 127.0.0.2 stands for an allowed public server; 127.0.0.1 stays what it is, this machine.
    startHost({QStringLiteral("--test-allow-fetch-from"), QStringLiteral("127.0.0.2/32")});
    LoopbackServer target;
    LoopbackServer allowed(std::make_unique<QTcpServer>(), QHostAddress(QStringLiteral("127.0.0.2")));
    if (!allowed.isListening())
        QSKIP("127.0.0.2 is not a loopback address here");

    const Answer direct = uploadAddress(target.url(QStringLiteral("/secret.png")).toString());
    QCOMPARE(direct.status, 422);

    allowed.enqueue(
        CannedReply::http(302, {}, "Location: " + target.url(QStringLiteral("/s.png")).toEncoded() + "\r\n"));
    const Answer redirected = uploadAddress(allowed.url(QStringLiteral("/a.png")).toString());
    QCOMPARE(redirected.status, 422);
    QCOMPARE(allowed.requests().size(), 1);
    QCOMPARE(target.requests().size(), 0); // no connection ever reached it
    QCOMPARE(storedFiles(QStringLiteral(".incoming")), QStringList());
}

void TestHost::servingHeadRangeAndEtag()
{
    const QByteArray bytes = imageSamples().at(0).bytes;
    const QString link = uploadFile(bytes, QStringLiteral("a.jpg")).json().value(QStringLiteral("imgurl")).toString();

    const Answer head = get(link, "HEAD");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.reply->rawHeader("Content-Length"), QByteArray::number(bytes.size()));
    QCOMPARE(head.reply->rawHeader("Cache-Control"), QByteArray("public, max-age=31536000, immutable"));
    QCOMPARE(head.reply->rawHeader("Content-Security-Policy"), QByteArray("default-src 'none'"));
    const QByteArray etag = head.reply->rawHeader("ETag");
    QVERIFY(etag.startsWith('"') && etag.endsWith('"'));

    QCOMPARE(get(link).body, bytes);
    // The log says what was sent: the whole image, then the four bytes of the range.
    const QByteArray path = QUrl(link).path().toLatin1();
    QTRY_VERIFY_WITH_TIMEOUT(
        m_host->output().contains(" GET " + path + " 200 " + QByteArray::number(bytes.size()) + " "), 5'000);
    const Answer range = get(link, "GET", {{"Range", "bytes=2-5"}});
    QCOMPARE(range.status, 206);
    QCOMPARE(range.body, bytes.mid(2, 4));
    QCOMPARE(range.reply->rawHeader("Content-Range"), "bytes 2-5/" + QByteArray::number(bytes.size()));
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains(" GET " + path + " 206 4 "), 5'000);
    QCOMPARE(get(link, "GET", {{"Range", "bytes=-3"}}).body, bytes.right(3));
    QCOMPARE(get(link, "GET", {{"Range", "bytes=99999-"}}).status, 416);
    QCOMPARE(get(link, "GET", {{"If-None-Match", etag}}).status, 304);

    for (const char* path :
         {"/i/%2e%2e/%2e%2e/etc/passwd", "/i/..%2f..%2fetc%2fpasswd", "/i/abc%00.png", "/i/AAAAAAAAAAAAAAAAAAAAA!.png",
          "/i/AAAAAAAAAAAAAAAAAAAAAA.txt", "/nothing", "/api/image.ali"})
        QVERIFY2(get(m_base + QString::fromLatin1(path)).status >= 404, path);

    const Answer page = get(m_base + QStringLiteral("/?v=kevra1.0"), "GET", {{"Accept-Language", "zh-CN"}});
    QCOMPARE(page.status, 200);
    QVERIFY(QString::fromUtf8(page.body).contains(QStringLiteral("最新版本")));
    QVERIFY(!get(m_base + QStringLiteral("/?v=<script>")).body.contains("<script>"));
}

void TestHost::uploadsOnlyFromAllowedNetworks()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("needs curl to send from 127.0.0.2");
    startHost({QStringLiteral("--allow-upload-from"), QStringLiteral("127.0.0.1/32,::1")});
    const QString endpoint = m_base + QStringLiteral("/api/image.ali");
    const auto status = [&](const QString& from) {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                    QStringLiteral("%{http_code}"), QStringLiteral("--interface"), from, QStringLiteral("-F"),
                    QStringLiteral("Filedata=@" BRENVAST_TEST_IMAGE), endpoint});
        curl.waitForFinished(30'000);
        return curl.readAllStandardOutput().toInt();
    };
    QCOMPARE(status(QStringLiteral("127.0.0.2")), 403);
    QCOMPARE(status(QStringLiteral("127.0.0.1")), 200);
}

void TestHost::killedMidUploadLeavesNothingBehind()
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(QUrl(m_base).port()));
    QVERIFY(client.waitForConnected(10'000));
    const QByteArray head =
        "--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"big.png\"\r\n\r\n"
        "\x89PNG\r\n\x1A\n";
    client.write(
        "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=bOuNdArY\r\n"
        "Content-Length: 15000000\r\n\r\n"
        + head + QByteArray(4 * 1024 * 1024, 'x'));
    QVERIFY(QTest::qWaitFor([&] { return !storedFiles(QStringLiteral(".incoming")).isEmpty(); }, 20'000));

    m_host->crash();
    QVERIFY(!storedFiles(QStringLiteral(".incoming")).isEmpty()); // what the crash left
    startHost();

    QCOMPARE(storedFiles(QStringLiteral(".incoming")), QStringList());
    QCOMPARE(storedFiles(), QStringList());
}

void TestHost::stopLetsARunningUploadFinish()
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(QUrl(m_base).port()));
    QVERIFY(client.waitForConnected(10'000));
    const QByteArray body =
        "--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n\r\n"
        + imageSamples().at(1).bytes + "\r\n--bOuNdArY--\r\n";
    client.write("POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: multipart/form-data; boundary=bOuNdArY\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(40));
    QVERIFY(client.waitForBytesWritten(5'000));
    QTest::qWait(200); // the host has the request in hand

    m_host->requestStop();
    QTest::qWait(200);
    client.write(body.mid(40));
    QByteArray reply;
    QVERIFY(QTest::qWaitFor(
        [&] {
            reply += client.readAll();
            return client.state() != QAbstractSocket::ConnectedState || reply.contains("}");
        },
        10'000));
    reply += client.readAll();
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    QVERIFY(m_host->finished(0, 10'000));
    QCOMPARE(storedFiles().size(), 1);
}

void TestHost::aStopSeenWhileTheTestWaitedCountsAsFinished()
{
    // The host's end reaches the test's event loop before the test asks whether it has finished.
    m_host->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(!m_host->running(), 10'000);
    QVERIFY(m_host->finished(0, 1'000));
}

void TestHost::theWindowUploadsToTheHostEndToEnd()
{
    windowUploadsEndToEnd(m_base, [this](const QString& link) { return get(link).body; });
}

void TestHost::fetchThreadThatCannotStartLeaksNothing()
{
    // The first thread start fails, as under a process limit; nothing of that fetch may stay behind.
    startHost(
        {QStringLiteral("--allow-private-fetch"), QStringLiteral("--test-fail-fetch-threads"), QStringLiteral("1")});
    LoopbackServer images;
    images.enqueue(CannedReply::http(200, imageSamples().at(1).bytes));

    QCOMPARE(uploadAddress(images.url(QStringLiteral("/a.png")).toString()).status, 503);
    QCOMPARE(uploadAddress(images.url(QStringLiteral("/a.png")).toString()).status, 200);
    QCOMPARE(get(m_base + QStringLiteral("/")).status, 200);

    m_network.clearConnectionCache();
    m_host->requestStop();
    QVERIFY(m_host->finished(0, 10'000));
}

void TestHost::uploadsFromWebPagesOfOtherSitesAreRefused_data()
{
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("urlencoded");
    QTest::addColumn<int>("status");
    QTest::newRow("no browser headers, as the window sends") << Headers{} << false << 200;
    QTest::newRow("a page of another site") << Headers{{"Origin", "https://elsewhere.example"}} << false << 403;
    QTest::newRow("a page of another site, urlencoded")
        << Headers{{"Origin", "https://elsewhere.example"}, {"Sec-Fetch-Site", "cross-site"}} << true << 403;
    QTest::newRow("an opaque origin") << Headers{{"Origin", "null"}} << false << 403;
    QTest::newRow("cross-site without Origin") << Headers{{"Sec-Fetch-Site", "cross-site"}} << false << 403;
    QTest::newRow("same-site is still another origin") << Headers{{"Sec-Fetch-Site", "same-site"}} << false << 403;
    QTest::newRow("a rebound name") << Headers{{"Origin", "http://rebound.example:47317"}} << false << 403;
    QTest::newRow("a page of the host's own origin")
        << Headers{{"Origin", "ORIGIN"}, {"Sec-Fetch-Site", "same-origin"}} << false << 200;
    QTest::newRow("the host's own origin, urlencoded") << Headers{{"Origin", "ORIGIN"}} << true << 200;
    QTest::newRow("the host's own origin in capitals") << Headers{{"Origin", "HTTP://ORIGIN_HOST"}} << false << 200;
    QTest::newRow("the host's own origin, said to be cross-site")
        << Headers{{"Origin", "ORIGIN"}, {"Sec-Fetch-Site", "cross-site"}} << false << 403;
    QTest::newRow("another port of the host's address") << Headers{{"Origin", "ORIGIN1"}} << false << 403;
    QTest::newRow("https on the host's address") << Headers{{"Origin", "HTTPS_ORIGIN"}} << false << 403;
    QTest::newRow("localhost, another name for the host")
        << Headers{{"Origin", "LOCALHOST_ORIGIN"}, {"Sec-Fetch-Site", "same-origin"}} << false << 403;
    QTest::newRow("the host's origin with a path") << Headers{{"Origin", "ORIGIN/"}} << false << 403;
    QTest::newRow("a user typing the address") << Headers{{"Sec-Fetch-Site", "none"}} << false << 200;
}

void TestHost::uploadsFromWebPagesOfOtherSitesAreRefused()
{
    QFETCH(Headers, headers);
    QFETCH(bool, urlencoded);
    QFETCH(int, status);
    startHost({QStringLiteral("--allow-private-fetch")});
    const QUrl base(m_base);
    const QByteArray authority = base.authority().toLatin1();
    for (auto& [name, value] : headers) {
        value.replace("LOCALHOST_ORIGIN", "http://localhost:" + QByteArray::number(base.port()));
        value.replace("HTTPS_ORIGIN", "https://" + authority);
        value.replace("ORIGIN_HOST", authority.toUpper());
        value.replace("ORIGIN1", m_base.toLatin1() + "1");
        value.replace("ORIGIN", m_base.toLatin1());
    }
    LoopbackServer images;
    images.enqueue(CannedReply::http(200, imageSamples().at(2).bytes));

    const QByteArray address = images.url(QStringLiteral("/a.gif")).toEncoded();
    QByteArray body;
    QByteArray type;
    if (urlencoded) {
        body = "imgurl=" + address.toPercentEncoding();
        type = "application/x-www-form-urlencoded";
    } else {
        MultipartForm form;
        form.addText(QStringLiteral("imgurl"), QString::fromLatin1(address));
        type = form.contentType();
        body = form.takeBody();
    }
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.ali")));
    request.setRawHeader("Content-Type", type);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = m_network.post(request, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(reply->isFinished() || done.wait(30'000));

    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(images.requests().size(), status == 200 ? 1 : 0); // a refused page makes the host fetch nothing
    QCOMPARE(storedFiles().size(), status == 200 ? 1 : 0);
}

void TestHost::theFrontPageSpeaksTheBrowsersLanguage_data()
{
    QTest::addColumn<QByteArray>("accepted");
    QTest::addColumn<QByteArray>("language");
    // Qt sends a header of its own without one; Python's test of the page sends none.
    QTest::newRow("nothing to go by") << QByteArray(",") << QByteArray("zh-CN");
    QTest::newRow("Chinese first") << QByteArray("zh-CN,zh;q=0.9,en;q=0.8") << QByteArray("zh-CN");
    QTest::newRow("English first") << QByteArray("en-US,en;q=0.9,zh;q=0.5") << QByteArray("en");
    QTest::newRow("English only, in capitals") << QByteArray("EN-GB") << QByteArray("en");
    QTest::newRow("a tie goes to the first") << QByteArray("en;q=0.5, zh;q=0.5") << QByteArray("en");
    QTest::newRow("English weighed above Chinese") << QByteArray("zh-TW;q=0.7, en") << QByteArray("en");
    QTest::newRow("another language, then English") << QByteArray("fr, en;q=0.8") << QByteArray("en");
    QTest::newRow("neither") << QByteArray("fr-FR, de;q=0.5, *;q=0.1") << QByteArray("zh-CN");
    QTest::newRow("English refused") << QByteArray("en;q=0") << QByteArray("zh-CN");
    QTest::newRow("a weight that cannot be read") << QByteArray("en;q=lots") << QByteArray("zh-CN");
    QTest::newRow("not a language, only its start") << QByteArray("eng, zhx") << QByteArray("zh-CN");
}

void TestHost::theFrontPageSpeaksTheBrowsersLanguage()
{
    QFETCH(QByteArray, accepted);
    QFETCH(QByteArray, language);
    const Answer page = get(m_base + QStringLiteral("/"), "GET", Headers{{"Accept-Language", accepted}});
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("<html lang=\"" + language + "\">"));
    QCOMPARE(page.reply->rawHeader("Content-Language"), language);
    QCOMPARE(page.reply->rawHeader("Vary"), QByteArray("Accept-Language"));
    const QByteArray policy = page.reply->rawHeader("Content-Security-Policy");
    QVERIFY(policy.startsWith("default-src 'none'; script-src 'self' " + m_base.toLatin1() + ";"));
    QVERIFY(policy.contains("frame-ancestors 'none'") && !policy.contains("unsafe"));
    QCOMPARE(page.reply->rawHeader("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(page.reply->rawHeader("Referrer-Policy"), QByteArray("same-origin"));
    // The script and the style sheet it names are there, with no script or style of their own in the page.
    for (const char* path : {"/page/page.js", "/page/page.css"}) {
        QVERIFY(page.body.contains(m_base.toLatin1() + path));
        QCOMPARE(get(m_base + QLatin1String(path)).status, 200);
    }
    QVERIFY(!page.body.contains("<script>") && !page.body.contains("<style") && !page.body.contains(" style="));
}

void TestHost::onlyTheFrontPagesFormReadsAPage_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("sample"); // -1: not an image
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("page");
    QTest::newRow("the form, an image") << QStringLiteral("?from=page") << 0 << 200 << true;
    QTest::newRow("the form, not an image") << QStringLiteral("?from=page") << -1 << 415 << true;
    QTest::newRow("a program, an image") << QString() << 0 << 200 << false;
    QTest::newRow("a program, not an image") << QString() << -1 << 415 << false;
    QTest::newRow("another query, an image") << QStringLiteral("?from=pages") << 1 << 200 << false;
    QTest::newRow("another query, not an image") << QStringLiteral("?page") << -1 << 415 << false;
}

void TestHost::onlyTheFrontPagesFormReadsAPage()
{
    QFETCH(QString, query);
    QFETCH(int, sample);
    QFETCH(int, status);
    QFETCH(bool, page);
    const QByteArray bytes = sample < 0 ? QByteArray("not an image\n") : imageSamples().at(sample).bytes;
    const Answer answer = uploadFile(bytes, QStringLiteral("a.png"), QStringLiteral("/api/image.ali") + query);
    QCOMPARE(answer.status, status);
    if (!page) {
        // Every other client reads the JSON as it always was.
        QCOMPARE(answer.reply->rawHeader("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // Byte for byte as an upload without the query, but for the delete link, which each upload has its own of.
        const Answer again = uploadFile(bytes, QStringLiteral("a.png"));
        const QRegularExpression deleteLink(QStringLiteral(",\"delete\":\"[^\"]*\""));
        QCOMPARE(QString::fromUtf8(answer.body).remove(deleteLink), QString::fromUtf8(again.body).remove(deleteLink));
        QCOMPARE(answer.json().value(QStringLiteral("code")).toInt(), status);
        return;
    }
    QCOMPARE(answer.reply->rawHeader("Content-Type"), QByteArray("text/html; charset=utf-8"));
    QVERIFY(answer.reply->rawHeader("Content-Security-Policy").contains("frame-ancestors 'none'"));
    if (status == 200) {
        const QString link =
            uploadFile(bytes, QStringLiteral("a.png")).json().value(QStringLiteral("imgurl")).toString();
        // In the language Qt asks for, which follows the machine's.
        QVERIFY(answer.body.contains("<h1>上传成功</h1>") || answer.body.contains("<h1>Uploaded</h1>"));
        QVERIFY(answer.body.contains("value=\"" + link.toUtf8() + "\""));
    } else {
        QVERIFY(answer.body.contains("<h1>上传失败</h1>") || answer.body.contains("<h1>Not uploaded</h1>"));
        QVERIFY(answer.body.contains("不是支持的图片 (JPEG, PNG, GIF, BMP, PSD, WebP) (415)"));
    }
}

void TestHost::oneHostPerDataFolderAndOnlyItsOwnLeftoversGo()
{
    stopHost();
    QDir data(m_data->path());
    QVERIFY(data.mkpath(QStringLiteral("tmp")) && data.mkpath(QStringLiteral(".incoming")));
    const QStringList users{QStringLiteral("tmp/notes.txt"), QStringLiteral(".incoming/mine.txt")};
    for (const QString& name : users) {
        QFile file(data.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("kept") == 4);
    }
    QFile leftover(data.filePath(QStringLiteral(".incoming/upload-1-1")));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    startHost();
    for (const QString& name : users)
        QVERIFY2(QFile::exists(data.filePath(name)), qPrintable(name));
    QVERIFY(!leftover.exists());

    HostProcess second(m_data->path());
    QVERIFY(!second.start());
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.output().contains("another brenvast-host is using the data folder"), second.output().constData());
    QCOMPARE(uploadFile(imageSamples().at(0).bytes, QStringLiteral("a.jpg")).status, 200); // the first one goes on
}

void TestHost::readOnlyDataFolderStopsTheStart()
{
    stopHost();
    const QString mountPoint = m_data->path();
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=1m"), QStringLiteral("tmpfs"), mountPoint})
        != 0)
        QSKIP("mounting a tmpfs is not allowed here");
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });
    // A folder laid out by an earlier run, then made read-only.
    for (const char* folder : {"i", ".incoming", "tmp"})
        QVERIFY(QDir(mountPoint).mkpath(QString::fromLatin1(folder)));
    QCOMPARE(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), mountPoint}),
        0);

    HostProcess host(mountPoint);
    QVERIFY(!host.start());
    QCOMPARE(host.exitCode(), 1);
    QVERIFY2(host.output().contains("cannot"), host.output().constData());
}

void TestHost::damagedStoredImageIsRepairedByTheSameUpload()
{
    const QByteArray bytes = imageSamples().at(1).bytes;
    const QString link = uploadFile(bytes, QStringLiteral("a.png")).json().value(QStringLiteral("imgurl")).toString();
    const QString stored = m_data->filePath(QStringLiteral("i/") + QUrl(link).fileName());
    QVERIFY(QFile::resize(stored, 10)); // a disk fault, a bad copy

    QCOMPARE(uploadFile(bytes, QStringLiteral("again.png")).status, 200);

    QCOMPARE(QFileInfo(stored).size(), bytes.size());
    QVERIFY(get(link).body == bytes);
    QCOMPARE(storedFiles(QStringLiteral(".incoming")), QStringList());
}

void TestHost::stopDuringNameResolutionEndsInTime_data()
{
    QTest::addColumn<bool>("systemResolver");
    QTest::addRow("DNS over HTTPS") << false;
    QTest::addRow("the system's resolver, which cannot be interrupted") << true;
}

void TestHost::stopDuringNameResolutionEndsInTime()
{
    QFETCH(bool, systemResolver);
    // A resolver that takes the question and never answers: DNS over HTTPS to a loopback port that says nothing, or
    // a name server on a loopback address that says nothing, named in a resolv.conf that only the host sees.
    QTcpServer silentDoh;
    QUdpSocket silentDns;
    QTemporaryDir folder;
    if (systemResolver) {
        if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")}) != 0)
            QSKIP("no mount namespaces here (root and unshare needed)");
        if (!silentDns.bind(QHostAddress(QStringLiteral("127.0.0.77")), 53))
            QSKIP("cannot listen on 127.0.0.77:53 here");
        const QString resolvConf = folder.filePath(QStringLiteral("resolv.conf"));
        QFile file(resolvConf);
        QVERIFY(file.open(QIODevice::WriteOnly)
                && file.write("nameserver 127.0.0.77\noptions timeout:30 attempts:1\n") > 0);
        file.close();
        stopHost();
        m_host = std::make_unique<HostProcess>(m_data->path());
        m_host->setLauncher({QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("sh"),
                             QStringLiteral("-c"),
                             QStringLiteral("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\""), resolvConf});
        QVERIFY2(m_host->start(), m_host->output().constData());
        m_base = m_host->base();
    } else {
        QVERIFY(silentDoh.listen(QHostAddress::LocalHost));
        startHost({QStringLiteral("--test-doh-url"),
                   QStringLiteral("https://127.0.0.1:%1/dns-query").arg(silentDoh.serverPort())});
    }
    MultipartForm form;
    form.addText(QStringLiteral("imgurl"), QStringLiteral("http://images.invalid-test-name/a.png"));
    const QByteArray type = form.contentType();
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.ali")));
    request.setRawHeader("Content-Type", type);
    QNetworkReply* reply = m_network.post(request, form.takeBody());
    QVERIFY(QTest::qWaitFor( // resolving now
        [&] { return systemResolver ? silentDns.hasPendingDatagrams() : silentDoh.hasPendingConnections(); }, 10'000));

    m_host->requestStop();
    // The grace time and a little more for the cancelled fetch; an abort would not exit 0.
    QVERIFY2(m_host->finished(0, 9'000), m_host->output().constData());
    QVERIFY2(!m_host->output().contains("without a clean stop"), m_host->output().constData());
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(reply->isFinished() || done.wait(5'000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
}

void TestHost::clientTextCannotForgeLogLines()
{
    const QByteArray forged = "FORGED 1.2.3.4 GET /i/x.png 200";
    QCOMPARE(get(m_base + QStringLiteral("/i/a%0a")
                 + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(forged))))
                 .status,
             404);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, m_host->port());
    QVERIFY(client.waitForConnected(5'000));
    client.write("G\x1b[2JET /\x1b]0;title\x07 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QVERIFY(QTest::qWaitFor([&] { return client.state() != QAbstractSocket::ConnectedState; }, 10'000));

    QByteArray log;
    QVERIFY(QTest::qWaitFor(
        [&] {
            log = m_host->output();
            return log.contains("title"); // the raw request's line, however many lines came before it
        },
        5'000));
    const QList<QByteArray> lines = log.split('\n');
    QVERIFY2(std::none_of(lines.begin(), lines.end(), [](const QByteArray& line) { return line.startsWith("FORGED"); }),
             log.constData());
    QVERIFY2(!log.contains('\x1b') && !log.contains('\x07'), log.constData());
    QVERIFY2(log.contains("\\x0aFORGED"), log.constData());
}

void TestHost::hangUpAndBrokenPipeDoNotStopTheHost()
{
    const QByteArray bytes = imageSamples().at(0).bytes;
    m_host->signal(SIGHUP);
    m_host->signal(SIGPIPE);
    QTest::qWait(100);
    QCOMPARE(uploadFile(bytes, QStringLiteral("a.jpg")).status, 200);
    m_network.clearConnectionCache();
    m_host->requestStop();
    QVERIFY(m_host->finished(0, 10'000));
}

void TestHost::conditionalAndRangeHeaders_data()
{
    QTest::addColumn<Headers>("headers"); // ETAG stands for the image's own tag
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // WHOLE, PART (bytes 2-5) or empty
    QTest::addColumn<bool>("cached");     // carries the year of immutable caching
    QTest::newRow("If-None-Match with the tag") << Headers{{"If-None-Match", "ETAG"}} << 304 << QByteArray() << true;
    QTest::newRow("If-None-Match, weak and in a list")
        << Headers{{"If-None-Match", "\"other\", W/ETAG"}} << 304 << QByteArray() << true;
    QTest::newRow("If-None-Match: *") << Headers{{"If-None-Match", "*"}} << 304 << QByteArray() << true;
    QTest::newRow("If-None-Match with the id inside another tag")
        << Headers{{"If-None-Match", "\"xxETAGxx\""}} << 200 << QByteArray("WHOLE") << true;
    QTest::newRow("If-None-Match with the id unquoted")
        << Headers{{"If-None-Match", "ID"}} << 200 << QByteArray("WHOLE") << true;
    QTest::newRow("If-None-Match other, with a Range")
        << Headers{{"If-None-Match", "\"other\""}, {"Range", "bytes=2-5"}} << 206 << QByteArray("PART") << true;
    QTest::newRow("Range") << Headers{{"Range", "bytes=2-5"}} << 206 << QByteArray("PART") << true;
    QTest::newRow("If-Range with the tag")
        << Headers{{"Range", "bytes=2-5"}, {"If-Range", "ETAG"}} << 206 << QByteArray("PART") << true;
    QTest::newRow("If-Range with another tag")
        << Headers{{"Range", "bytes=2-5"}, {"If-Range", "\"other\""}} << 200 << QByteArray("WHOLE") << true;
    QTest::newRow("If-Range with a weak tag")
        << Headers{{"Range", "bytes=2-5"}, {"If-Range", "W/ETAG"}} << 200 << QByteArray("WHOLE") << true;
    QTest::newRow("If-Range with a date")
        << Headers{{"Range", "bytes=2-5"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}} << 200 << QByteArray("WHOLE")
        << true;
    QTest::newRow("unsatisfiable Range") << Headers{{"Range", "bytes=99999-"}} << 416 << QByteArray() << false;
    QTest::newRow("If-Match with the tag")
        << Headers{{"If-Match", "\"other\", ETAG"}} << 200 << QByteArray("WHOLE") << true;
    QTest::newRow("If-Match: *") << Headers{{"If-Match", "*"}} << 200 << QByteArray("WHOLE") << true;
    QTest::newRow("If-Match with another tag") << Headers{{"If-Match", "\"other\""}} << 412 << QByteArray() << false;
    QTest::newRow("If-Match with a weak tag, and a Range")
        << Headers{{"If-Match", "W/ETAG"}, {"Range", "bytes=2-5"}} << 412 << QByteArray() << false;
}

void TestHost::conditionalAndRangeHeaders()
{
    QFETCH(Headers, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, cached);
    const QByteArray bytes = imageSamples().at(0).bytes;
    const QString link = uploadFile(bytes, QStringLiteral("a.jpg")).json().value(QStringLiteral("imgurl")).toString();
    const QByteArray id = QUrl(link).fileName().section(QLatin1Char('.'), 0, 0).toLatin1();
    for (auto& [name, value] : headers)
        value.replace("ETAG", "\"" + id + "\"").replace("ID", id);

    // Raw, so that nothing between changes the headers; Qt would also hide a Content-Length on a 304.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, m_host->port());
    QVERIFY(client.waitForConnected(5'000));
    QByteArray request =
        "GET " + QUrl(link).path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    client.write(request + "\r\n");
    QByteArray reply;
    QVERIFY(QTest::qWaitFor(
        [&] {
            reply += client.readAll();
            return client.state() != QAbstractSocket::ConnectedState;
        },
        10'000));
    reply += client.readAll();
    const qsizetype split = reply.indexOf("\r\n\r\n");
    QVERIFY(split > 0);
    const QByteArray head = reply.left(split).toLower();
    const QByteArray content = reply.mid(split + 4);

    QVERIFY2(reply.startsWith("HTTP/1.1 " + QByteArray::number(status)), reply.left(40).constData());
    const QByteArray expected = body == "WHOLE" ? bytes : body == "PART" ? bytes.mid(2, 4) : QByteArray();
    QCOMPARE(content, expected);
    QCOMPARE(head.contains("immutable"), cached);
    QCOMPARE(head.contains("etag:"), cached);
    if (status == 304) // only the length that a 200 would have, if any
        QVERIFY2(!head.contains("content-length:")
                     || head.contains("content-length: " + QByteArray::number(bytes.size())),
                 head.constData());
}

void TestHost::dimensionsAreWhatTheHeaderSays_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    const QByteArray tail(100, '\x5a');
    // A JPEG whose frame header comes after an APP0 and a long APP1, far past the first bytes.
    QByteArray jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    jpeg += QByteArray("\xFF\xE1\x01\x00", 4) + QByteArray(254, 'e');
    jpeg += QByteArray("\xFF\xFF\xC0\x00\x11\x08\x01\x2C\x01\x90\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 20) + tail;
    QTest::newRow("JPEG past an APP1") << jpeg << 200 << 400 << 300;
    QTest::newRow("progressive JPEG") << QByteArray("\xFF\xD8\xFF\xC2\x00\x11\x08\x00\x20\x00\x30\x03", 12) + tail
                                      << 200 << 48 << 32;
    QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x01\0\0\0\0\x80", 24) + tail << 200 << 256
                         << 128;
    QTest::newRow("PNG claiming 4294967295 wide: 415")
        << QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\xFF\xFF\xFF\xFF\0\0\0\x01", 24) + tail << 415 << 0 << 0;
    QTest::newRow("BMP, top-down") << QByteArray("BM", 2) + QByteArray(12, '\0')
                                          + QByteArray("\x28\0\0\0\x05\0\0\0\xFD\xFF\xFF\xFF", 12) + tail
                                   << 200 << 5 << 3;
    QTest::newRow("BMP with a negative width: 415")
        << QByteArray("BM", 2) + QByteArray(12, '\0') + QByteArray("\x28\0\0\0\xFF\xFF\xFF\xFF\x03\0\0\0", 12) + tail
        << 415 << 0 << 0;
    QTest::newRow("GIF") << QByteArray("GIF87a\x07\0\x09\0", 10) + tail << 200 << 7 << 9;
    QTest::newRow("PSD") << QByteArray("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\0\x0A\0\0\0\x0B", 22) + tail << 200 << 11
                         << 10;
    QTest::newRow("GIF whose second frame reaches past its screen")
        << QByteArray("GIF89a\x07\0\x09\0\x81\0\0", 13) + QByteArray(12, '\0')
               + QByteArray("\x2C\0\0\0\0\x02\0\x02\0\0\x02\x02\x44\x01\0", 15)
               + QByteArray("\x2C\x0A\0\x03\0\x02\0\x02\0\0\x02\x02\x44\x01\0\x3B", 16)
        << 200 << 12 << 9;
    // Headers too short to give a size: no way to hold them to the pixel limit.
    QTest::newRow("3-byte JPEG: 422") << QByteArray("\xFF\xD8\xFF", 3) << 422 << 0 << 0;
    QTest::newRow("JPEG with no frame: 422") << QByteArray("\xFF\xD8\xFF\xE0") + tail << 422 << 0 << 0;
    QTest::newRow("6-byte GIF: 422") << QByteArray("GIF89a") << 422 << 0 << 0;
    QTest::newRow("6-byte PSD: 422") << QByteArray("8BPS\0\x01", 6) << 422 << 0 << 0;
    QTest::newRow("12-byte WebP: 422") << QByteArray("RIFF\0\0\0\0WEBP", 12) << 422 << 0 << 0;
}

void TestHost::dimensionsAreWhatTheHeaderSays()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(int, width);
    QFETCH(int, height);
    // Headers alone, with no blocks behind them that the metadata filter could follow: what is read is the sniffer's.
    startHost({QStringLiteral("--keep-metadata")});
    const Answer answer = uploadFile(bytes, QStringLiteral("a.img"));
    QCOMPARE(answer.status, status);
    if (status != 200)
        return;
    QCOMPARE(answer.json().value(QStringLiteral("width")).toInt(), width);
    QCOMPARE(answer.json().value(QStringLiteral("height")).toInt(), height);
}

QTEST_MAIN(TestHost)
#include "tst_host.moc"
