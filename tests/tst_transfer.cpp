// The HTTP/1.1 client under the uploads: what it sends, how it reads every framing of a reply, and how it fails.
#include "LoopbackServer.h"
#include "RunTransfer.h"
#include "Transfer.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

// Runs the HTTP client against a LoopbackServer on this machine that plays back a queued
// CannedReply, so a test chooses both the bytes of the answer and whether the connection then
// closes, hangs or is reset. A reply is queued before the request starts; runTransfer carries the
// request to its end, and the HttpResult and the raw request kept by the server are compared with
// what was expected. Two tests hold a Transfer themselves, because they look at it straight after
// start or call abort while it is running. The metatype lets a CannedReply sit in a test data
// column.
Q_DECLARE_METATYPE(CannedReply)

namespace {
// The system proxy is switched off so that a proxy set on the machine cannot come between the
// client and the loopback server.
HttpRequest post(const QUrl& url, QByteArray body)
{
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "text/plain"}};
    request.body = std::move(body);
    request.useSystemProxy = false;
    return request;
}

// The caller spells out the status line and headers itself, which lets a row hold broken or
// half-finished HTTP.
CannedReply raw(const QByteArray& bytes, CannedReply::Kind kind = CannedReply::Kind::Respond)
{
    return {bytes, kind, 0};
}
} // namespace

class TestTransfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestGoesOutAsHttp11WithItsBody();
    void replyFramings_data();
    void replyFramings();
    void headReadsTheLengthWithoutABody();
    void onlyHttpAndHttpsAddressesAreContacted_data();
    void onlyHttpAndHttpsAddressesAreContacted();
    void stalledServerIsGivenUp();
    void abortEndsTheRequestWithItsReason();
};

void TestTransfer::requestGoesOutAsHttp11WithItsBody()
{
    LoopbackServer server;
    server.enqueue(CannedReply::http(200, "ok"));
    QByteArray body(8 * 1024 * 1024 + 3, Qt::Uninitialized);
    // 251 is prime, so the pattern does not line up with blocks of a power of two: the byte at
    // 4096 is 80, not 0 again. A block that is lost, repeated or swapped therefore shows in the
    // comparison.
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(i % 251);
    // The path and the query hold non-ASCII text, and the path a space, so the request line
    // matches only if both were percent-encoded.
    QUrl url = server.url(QStringLiteral("/api/上传 x"));
    url.setQuery(QStringLiteral("a=1&b=二"));

    const HttpResult result = runTransfer(post(url, body));

    QVERIFY2(result.completed(), qPrintable(result.error));
    QCOMPARE(result.status, 200);
    QCOMPARE(result.body, QByteArray("ok"));
    QCOMPARE(server.requests().size(), 1);
    const RawRequest request = RawRequest::parse(server.requests().constFirst());
    QCOMPARE(request.requestLine, "POST " + url.path(QUrl::FullyEncoded).toLatin1() + "?"
                                      + url.query(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1");
    // Comparing the whole list of values also proves that the header was sent exactly once.
    QCOMPARE(request.values("Host"), QList<QByteArray>{"127.0.0.1:" + QByteArray::number(url.port())});
    QCOMPARE(request.values("Content-Length"), QList<QByteArray>{QByteArray::number(body.size())});
    QCOMPARE(request.values("Connection"), QList<QByteArray>{"close"});
    QCOMPARE(request.values("Content-Type"), QList<QByteArray>{"text/plain"});
    QVERIFY(request.body == body);
}

// The body column is what was decoded by the time the transfer ended, also for rows that fail. A
// status of 0 means that the status is not compared.
void TestTransfer::replyFramings_data()
{
    QTest::addColumn<CannedReply>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("completes");

    QTest::newRow("content-length") << raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << 200
                                    << QByteArray("hello") << true;
    // Chunk sizes are hexadecimal: 4 covers {"im and A covers the ten bytes of gurl":"u"}. Neither
    // the extension after the semicolon nor the trailer may reach the body.
    QTest::newRow("chunked with extension and trailer")
        << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "4;name=x\r\n{\"im\r\nA\r\ngurl\":\"u\"}\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << 200 << QByteArray(R"({"imgurl":"u"})") << true;
    // Without a length or chunks, the close itself marks the end, so the same event that fails a
    // body with a known length completes this one.
    QTest::newRow("until the server closes")
        << raw("HTTP/1.0 200 OK\r\n\r\nclose-delimited") << 200 << QByteArray("close-delimited") << true;
    QTest::newRow("100 Continue first") << raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                                               "Content-Length: 2\r\n\r\n{}")
                                        << 201 << QByteArray("{}") << true;
    QTest::newRow("bare line feeds") << raw("HTTP/1.1 404 Not Found\nContent-Length: 3\n\nnot") << 404
                                     << QByteArray("not") << true;
    // The connection stays open, so this row completes only if the client stops at the headers and
    // waits for neither a body nor a close.
    QTest::newRow("204 has no body") << raw("HTTP/1.1 204 No Content\r\n\r\n", CannedReply::Kind::Hang) << 204
                                     << QByteArray() << true;
    // Ten bytes are announced and four arrive: the four are kept, but the result is a failure.
    QTest::newRow("closed mid-body") << raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf") << 200
                                     << QByteArray("half") << false;
    QTest::newRow("reset mid-body") << raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
                                           CannedReply::Kind::Reset)
                                    << 200 << QByteArray("half") << false;
    QTest::newRow("broken chunk size") << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << 200
                                       << QByteArray() << false;
    QTest::newRow("not HTTP") << raw("SSH-2.0-OpenSSH\r\n\r\n") << 0 << QByteArray() << false;
    QTest::newRow("nothing at all") << raw("") << 0 << QByteArray() << false;
}

void TestTransfer::replyFramings()
{
    QFETCH(CannedReply, reply);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, completes);
    LoopbackServer server;
    server.enqueue(reply);

    const HttpResult result = runTransfer(post(server.url(QStringLiteral("/")), "x"));

    QCOMPARE(result.completed(), completes);
    // An error text and an incomplete result must go together in every row.
    QCOMPARE(result.error.isEmpty(), completes);
    if (status != 0)
        QCOMPARE(result.status, status);
    QCOMPARE(result.body, body);
}

void TestTransfer::headReadsTheLengthWithoutABody()
{
    LoopbackServer server;
    // A HEAD answer announces the length of a body it does not send; the connection stays open.
    server.enqueue(raw("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", CannedReply::Kind::Hang));
    HttpRequest request;
    request.method = "HEAD";
    request.url = server.url(QStringLiteral("/cat.png"));

    const HttpResult result = runTransfer(request);

    QVERIFY2(result.completed(), qPrintable(result.error));
    // Five billion is above 4,294,967,295, so the length must survive in more than 32 bits.
    QCOMPARE(result.contentLength, 5'000'000'000);
    QVERIFY(server.requests().constFirst().startsWith("HEAD /cat.png HTTP/1.1\r\n"));
    QVERIFY(!server.requests().constFirst().contains("Content-Length"));
}

void TestTransfer::onlyHttpAndHttpsAddressesAreContacted_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("data") << "data:image/png;base64,AAAA";
    QTest::newRow("ftp") << "ftp://127.0.0.1/x";
    QTest::newRow("no host") << "http:///x";
    QTest::newRow("plain text") << "just some words";
    QTest::newRow("empty") << "";
}

void TestTransfer::onlyHttpAndHttpsAddressesAreContacted()
{
    QFETCH(QString, address);
    HttpRequest request;
    request.method = "HEAD";
    request.url = QUrl(address);
    const auto transfer = Transfer::start(request);
    // No event loop has run since start, so the refusal must already be complete when start
    // returns.
    QVERIFY(transfer->isFinished());
    QVERIFY(!transfer->result().error.isEmpty());
    QCOMPARE(transfer->result().status, 0);
}

void TestTransfer::stalledServerIsGivenUp()
{
    LoopbackServer server;
    // Three of the ten announced bytes arrive and then nothing, which leaves the client waiting
    // inside the body.
    server.enqueue(raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nslo", CannedReply::Kind::Hang));
    HttpRequest request = post(server.url(QStringLiteral("/")), "x");
    request.stallTimeout = 200ms;
    QElapsedTimer clock;
    clock.start();

    const HttpResult result = runTransfer(request);

    QVERIFY(!result.completed());
    QVERIFY(result.error.contains(QStringLiteral("数据")));
    QVERIFY(clock.elapsed() >= 150); // waited for the silence (coarse timers may fire a little early)
    // The server learns of the closed connection through its own events, after runTransfer has
    // returned, hence the polling.
    QTRY_COMPARE(server.droppedConnections(), 1);
}

void TestTransfer::abortEndsTheRequestWithItsReason()
{
    LoopbackServer server;
    server.enqueue(CannedReply::hang());
    const auto transfer = Transfer::start(post(server.url(QStringLiteral("/")), "x"));
    QSignalSpy done(transfer.get(), &Transfer::finished);
    // Waits until the server holds the request, so that abort strikes a transfer waiting for its
    // answer and not one still connecting.
    QVERIFY(QTest::qWaitFor([&] { return server.requests().size() == 1; }));

    transfer->abort(QStringLiteral("用户取消"));

    // Nothing runs between abort and this check, so finished must be emitted from within abort.
    // The second abort must not emit it again.
    QCOMPARE(done.size(), 1);
    QCOMPARE(transfer->result().error, QStringLiteral("用户取消"));
    transfer->abort(QStringLiteral("again"));
    QCOMPARE(done.size(), 1);
    QTRY_COMPARE(server.droppedConnections(), 1);
}

// Needs an event loop for the sockets but no display.
QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
