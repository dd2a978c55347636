// What the window says when an upload fails: a refusal shows its status with the server's own message, a refusal
// that arrives just before the connection breaks still reads as that refusal, and the common network failures carry
// our own Chinese reason with Qt's details after it.
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "Unit1.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(CannedReply)

namespace {
enum class Failure { Refused, Silent, UntrustedTls, HangUpMidUpload };
} // namespace
Q_DECLARE_METATYPE(Failure)

class TestFailureReasons : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void refusalShowsItsStatusAndMessage_data();
    void refusalShowsItsStatusAndMessage();
    void proxyErrorPagesGetAChineseReason_data();
    void proxyErrorPagesGetAChineseReason();
    void networkFailuresSayWhyInChinese_data();
    void networkFailuresSayWhyInChinese();

private:
    void upload(const QUrl& endpoint, qsizetype size);
    QString tip() const { return m_form->statusPanel(0)->toolTip(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<TForm1> m_form;
};

void TestFailureReasons::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestFailureReasons::cleanup()
{
    m_form.reset();
    m_api.reset();
    m_dir.reset();
}

void TestFailureReasons::upload(const QUrl& endpoint, qsizetype size)
{
    const QString path = m_dir->filePath(QStringLiteral("a.png"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'p')) != size)
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(endpoint.toString());
    m_form->EditFileName->setText(path);
    const auto boxes = ModalDriver::clickingOk();
    m_form->btnStartClick();
    QCOMPARE(boxes->count(), 0);
    QCOMPARE(m_form->statusPanel(0)->text(), QStringLiteral("上传失败"));
}

void TestFailureReasons::refusalShowsItsStatusAndMessage_data()
{
    QTest::addColumn<CannedReply>("reply");
    QTest::addColumn<QString>("tip");

    QTest::newRow("JSON message, with the code")
        << CannedReply::http(415, R"({"code":415,"msg":"不是支持的图片: image/x-icon"})")
        << QStringLiteral("HTTP 415: 不是支持的图片: image/x-icon");
    QTest::newRow("413 with its message") << CannedReply::http(413, R"({"msg":"文件过大, 最大 16 MB"})")
                                          << QStringLiteral("HTTP 413: 文件过大, 最大 16 MB");
    QTest::newRow("body not JSON: the status line")
        << CannedReply::http(599, "<html>Odd</html>") << QStringLiteral("HTTP 599 Canned");
    QTest::newRow("msg not a string: the status line")
        << CannedReply::http(400, R"({"msg":{"text":"x"}})") << QStringLiteral("服务器无法处理这个请求（HTTP 400）");
    QTest::newRow("markup in the message is shown as text")
        << CannedReply::http(403, R"({"msg":"<b>禁止</b>"})")
        << QStringLiteral("<p>HTTP 403: &lt;b&gt;禁止&lt;/b&gt;</p>");
    CannedReply cut = CannedReply::http(413, R"({"msg":"文件过大"})");
    cut.raw.chop(4);
    cut.kind = CannedReply::Kind::Reset;
    QTest::newRow("413, then a reset before its body is in: still 413")
        << cut << QStringLiteral("文件太大，服务器不接受（HTTP 413）");
}

void TestFailureReasons::refusalShowsItsStatusAndMessage()
{
    QFETCH(CannedReply, reply);
    QFETCH(QString, tip);
    if (reply.kind == CannedReply::Kind::Reset && LoopbackServer::underWine())
        QSKIP("Wine misses a reset that arrives while a send waits");
    m_api = std::make_unique<LoopbackServer>();
    m_api->enqueue(reply);

    upload(m_api->url(QStringLiteral("/api/image.ali")), 1000);

    QCOMPARE(this->tip(), tip);
    QCOMPARE(m_api->unexpectedRequests(), 0);
}

void TestFailureReasons::proxyErrorPagesGetAChineseReason_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("tip");

    const auto row = [](int status, const char* reason, const QByteArray& headers = {}) {
        QTest::addRow("%d", status) << status << headers
                                    << QStringLiteral("%1（HTTP %2）").arg(QString::fromUtf8(reason)).arg(status);
    };
    row(400, "服务器无法处理这个请求");
    row(401, "需要登录");
    row(403, "服务器拒绝了这个请求");
    row(404, "服务器上没有这个地址");
    row(408, "服务器等待请求超时");
    row(413, "文件太大，服务器不接受");
    QTest::newRow("429 with Retry-After")
        << 429 << QByteArray("Retry-After: 30\r\n") << QStringLiteral("请求太频繁，请 30 秒后再试（HTTP 429）");
    row(429, "请求太频繁，请稍后再试");
    row(500, "服务器内部错误");
    row(502, "网关没有收到图床的有效回复");
    row(503, "服务暂时不可用，请稍后再试");
    row(504, "网关等待图床回复超时");
    QTest::newRow("a status of no common meaning: its status line")
        << 418 << QByteArray() << QStringLiteral("HTTP 418 Canned");
}

void TestFailureReasons::proxyErrorPagesGetAChineseReason()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QString, tip);
    // nginx's own page, as it answers when the host is down or the file is over client_max_body_size.
    const QByteArray page = "<html>\r\n<head><title>" + QByteArray::number(status)
                            + " Error</title></head>\r\n<body>\r\n<center><h1>Error</h1></center>\r\n"
                              "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    m_api = std::make_unique<LoopbackServer>();
    CannedReply reply = CannedReply::http(status, page, headers);
    reply.raw.replace("application/json", "text/html");
    m_api->enqueue(reply);

    upload(m_api->url(QStringLiteral("/api/image.ali")), 1000);

    QCOMPARE(this->tip(), tip);
}

void TestFailureReasons::networkFailuresSayWhyInChinese_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("qtDetails"); // Qt's text follows ours in brackets

    QTest::newRow("refused: nothing listens") << Failure::Refused << QStringLiteral("连接被拒绝") << true;
    QTest::newRow("time-out: the server says nothing")
        << Failure::Silent << QStringLiteral("长时间没有收发任何数据，请求已中止") << false;
    QTest::newRow("TLS: a certificate nobody here trusts")
        << Failure::UntrustedTls << QStringLiteral("安全连接 (TLS) 失败") << true;
    QTest::newRow("closed during the upload")
        << Failure::HangUpMidUpload << QStringLiteral("上传途中连接被断开") << true;
}

void TestFailureReasons::networkFailuresSayWhyInChinese()
{
    QFETCH(Failure, failure);
    QFETCH(QString, reason);
    QFETCH(bool, qtDetails);
    qsizetype size = 1000;
    QUrl untrusted;
    switch (failure) {
    case Failure::Refused:
        break;
    case Failure::Silent:
        m_api = std::make_unique<LoopbackServer>();
        m_api->enqueue(CannedReply::hang());
        m_form->setStallTimeout(300ms); // short only where the silence is the point
        break;
    case Failure::UntrustedTls:
        if (LoopbackServer::underWine()) {
            // Wine's Schannel cannot serve TLS: check-site-client runs this row against nginx on Linux.
            untrusted = QUrl(qEnvironmentVariable("BRENVAST_UNTRUSTED_TLS_URL"));
            if (untrusted.isEmpty())
                QSKIP("Wine's Schannel cannot serve TLS: check-site-client runs this row against nginx");
            break;
        }
        m_api = std::make_unique<LoopbackServer>(LoopbackServer::tlsServer());
        break;
    case Failure::HangUpMidUpload: {
        m_api = std::make_unique<LoopbackServer>();
        CannedReply reset{{}, CannedReply::Kind::Reset, 0};
        reset.beforeBody = true;
        // Qt sends a request again once when its connection breaks early; each try meets the same server.
        for (int i = 0; i < 3; ++i)
            m_api->enqueue(reset);
        size = 32 * 1024 * 1024;
        break;
    }
    }

    const QUrl endpoint = m_api ? m_api->url(QStringLiteral("/api/image.ali"))
                          : !untrusted.isEmpty()
                              ? untrusted
                              : QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(LoopbackServer::closedPort()));
    upload(endpoint, size);

    QVERIFY2(tip().startsWith(reason), qPrintable(tip()));
    if (qtDetails)
        QVERIFY2(tip().size() > reason.size() + 3 && tip().mid(reason.size()).startsWith(QStringLiteral(" ("))
                     && tip().endsWith(u')'),
                 qPrintable(tip()));
    else
        QCOMPARE(tip(), reason);
}

QTEST_MAIN(TestFailureReasons)
#include "tst_failure_reasons.moc"
