// Asking an image's own server for the image's length, over http and https.
#include "LoopbackServer.h"
#include "RemoteLength.h"
#include "RunCall.h"

#include <QSignalSpy>
#include <QTest>

// Requests built by remoteLengthRequest() are really sent, mostly to a loopback server with a
// canned reply, and remoteLengthFrom() turns each outcome into a length and an error text. The two
// are judged separately: a length of -1 with no error means the server answered well but gave no
// usable length, while -1 with an error means the query failed. The metatype declaration lets
// whole replies stand as a column in the test table.
Q_DECLARE_METATYPE(CannedReply)

namespace {
// Takes its own copy of the request, so a caller can still use the one it passed in.
RemoteLength query(HttpRequest request)
{
    return remoteLengthFrom(runCall(std::move(request)));
}
} // namespace

class TestRemoteLength : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers_data();
    void answers();
    void headAsksForTheUncompressedLength();
    void onlyWebAddressesAreQueried_data();
    void onlyWebAddressesAreQueried();
    void httpsNeedsATrustedCertificate();
};

void TestRemoteLength::answers_data()
{
    QTest::addColumn<CannedReply>("reply");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("fails");
    QTest::newRow("200 with length") << CannedReply::head("200 OK\r\nContent-Length: 1048576") << qint64(1048576)
                                     << false;
    // 4294967297 is 2^32 + 1; cut to 32 bits it would come out as 1.
    QTest::newRow("beyond 32 bits") << CannedReply::head("200 OK\r\nContent-Length: 4294967297") << qint64(4294967297)
                                    << false;
    QTest::newRow("203 counts as success") << CannedReply::head("203 OK\r\nContent-Length: 7") << qint64(7) << false;
    QTest::newRow("zero") << CannedReply::head("200 OK\r\nContent-Length: 0") << qint64(0) << false;
    QTest::newRow("no length") << CannedReply::head("200 OK") << qint64(-1) << false;
    // An unreadable length is treated like a missing one, not as a failed query.
    QTest::newRow("not a number") << CannedReply::head("200 OK\r\nContent-Length: lots") << qint64(-1) << false;
    // The 9 is the size of the error page, not of an image, so it must not be reported.
    QTest::newRow("404") << CannedReply::head("404 Not Found\r\nContent-Length: 9") << qint64(-1) << true;
    QTest::newRow("302 is not followed") << CannedReply::head("302 Found\r\nLocation: /x\r\nContent-Length: 9")
                                         << qint64(-1) << true;
    QTest::newRow("500") << CannedReply::head("500 Oops") << qint64(-1) << true;
}

void TestRemoteLength::answers()
{
    QFETCH(CannedReply, reply);
    QFETCH(qint64, length);
    QFETCH(bool, fails);
    LoopbackServer server;
    server.enqueue(reply);

    const RemoteLength answer = query(remoteLengthRequest(server.url(QStringLiteral("/a.png")).toString(), {}));

    QCOMPARE(answer.error.isEmpty(), !fails);
    QCOMPARE(answer.length, length);
    // Following the redirect to /x, or trying again after an error, would make this 2.
    QCOMPARE(server.requests().size(), 1);
}

void TestRemoteLength::headAsksForTheUncompressedLength()
{
    LoopbackServer server;
    server.enqueue(CannedReply::head("200 OK\r\nContent-Length: 1"));
    // The query string has to reach the server too, since it can decide which image is served.
    const HttpRequest request = remoteLengthRequest(
        server.url(QStringLiteral("/a.png")).toString() + QStringLiteral("?s=1"), QStringLiteral("Brenvast/1.0"));

    query(request);

    const RawRequest sent = RawRequest::parse(server.requests().constFirst());
    QCOMPARE(sent.requestLine, QByteArray("HEAD /a.png?s=1 HTTP/1.1"));
    // Without this header Qt offers compression by itself, and the length given could then be that
    // of the compressed data. Comparing the whole list also catches a header sent twice.
    QCOMPARE(sent.values("Accept-Encoding"), QList<QByteArray>{"identity"});
    QCOMPARE(sent.values("User-Agent"), QList<QByteArray>{"Brenvast/1.0"});
}

void TestRemoteLength::onlyWebAddressesAreQueried_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("data") << "data:image/png;base64,AAAA";
    QTest::newRow("qrc") << "qrc:/brenvast.png";
    QTest::newRow("ftp") << "ftp://127.0.0.1/x";
    QTest::newRow("no host") << "http:///x";
    QTest::newRow("plain text") << "just some words";
    QTest::newRow("empty") << "";
}

void TestRemoteLength::onlyWebAddressesAreQueried()
{
    QFETCH(QString, address);
    QNetworkAccessManager network;
    // Started directly rather than through query(), to see the call as it is when start() returns.
    const auto call = HttpCall::start(network, remoteLengthRequest(address, {}));
    // No event loop has run yet, so the refusal has to come from start() itself.
    QVERIFY(call->isFinished());
    const RemoteLength answer = remoteLengthFrom(call->result());
    QVERIFY(!answer.error.isEmpty());
    QCOMPARE(answer.length, -1);
}

void TestRemoteLength::httpsNeedsATrustedCertificate()
{
    if (LoopbackServer::underWine())
        QSKIP("Wine's Schannel cannot serve TLS");
    LoopbackServer server(LoopbackServer::tlsServer());
    const QString address = server.url(QStringLiteral("/photo.jpg")).toString();
    // Makes sure that the rest really tests TLS and not plain http.
    QVERIFY(address.startsWith(QStringLiteral("https://")));

    // The system does not trust the test CA: the query fails before any request is made.
    const RemoteLength untrusted = query(remoteLengthRequest(address, {}));
    QVERIFY(!untrusted.error.isEmpty());
    // The handshake broke off, so not even the HEAD line reached the server.
    QCOMPARE(server.requests().size(), 0);

    server.enqueue(CannedReply::head("200 OK\r\nContent-Length: 2048"));
    HttpRequest request = remoteLengthRequest(address, {});
    // The trusted CA is the only difference from the query that failed, so the certificate alone
    // decides between the two outcomes.
    request.tls = LoopbackServer::trustingTestCa();
    const RemoteLength trusted = query(request);
    QVERIFY2(trusted.error.isEmpty(), qPrintable(trusted.error));
    QCOMPARE(trusted.length, 2048);
    // Still 1 in total: the untrusted attempt added nothing.
    QCOMPARE(server.requests().size(), 1);
}

QTEST_GUILESS_MAIN(TestRemoteLength)
#include "tst_remote_length.moc"
