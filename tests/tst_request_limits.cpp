// The window against servers that misbehave, and the user's hold on a running request: every hostile reply ends the
// run with a reason, Esc cancels, only the main window's close aborts, and panel 2 shows the real share sent.
#include "HttpRequest.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "ProcStatus.h"
#include "Unit1.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(CannedReply)

namespace {
// Short only in this test, where running out of time is the point.
constexpr auto kTestDeadline = 3000ms;

CannedReply early(CannedReply reply)
{
    reply.beforeBody = true;
    return reply;
}
} // namespace

class TestRequestLimits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void hostileReplies_data();
    void hostileReplies();
    void escCancelsTheRun_data();
    void escCancelsTheRun();
    void closingAnotherWindowDoesNotAbort();
    void panel2ShowsTheShareSent();

private:
    QString writeFile(const QString& name, qsizetype size);
    QString panel(int index) const { return m_form->statusPanel(index)->text(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<LoopbackServer> m_images;
    std::unique_ptr<TForm1> m_form;
};

void TestRequestLimits::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_api = std::make_unique<LoopbackServer>();
    m_images = std::make_unique<LoopbackServer>();
    m_form = std::make_unique<TForm1>();
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(m_api->url(QStringLiteral("/api/image.ali")).toString());
    m_form->setReplyDeadline(kTestDeadline);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestRequestLimits::cleanup()
{
    m_form.reset();
    m_images.reset();
    m_api.reset();
    m_dir.reset();
}

QString TestRequestLimits::writeFile(const QString& name, qsizetype size)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'i')) != size)
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestRequestLimits::hostileReplies_data()
{
    QTest::addColumn<CannedReply>("reply");
    QTest::addColumn<qsizetype>("upload");
    QTest::addColumn<QString>("reason"); // part of panel 0's tool tip

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray cap = QByteArray::number(HttpRequest::kReplyCap + 1);
    QTest::newRow("endless body, no length: stopped at the cap")
        << CannedReply::streaming(ok + "Content-Type: application/json\r\n\r\n", QByteArray(16 * 1024, 'x'), 0)
        << qsizetype(100) << QStringLiteral("回复过大");
    // 16 MB/s: at full loopback speed Qt's own chunked reader keeps taking in data in its thread for as long as it
    // keeps coming, before our cap sees any of it. That is Qt's to mend; this row holds us to ours.
    QTest::newRow("endless chunked body: stopped at the cap") << CannedReply::streaming(
        ok + "Transfer-Encoding: chunked\r\n\r\n", "4000\r\n" + QByteArray(0x4000, 'x') + "\r\n", 1)
                                                              << qsizetype(100) << QStringLiteral("回复过大");
    QTest::newRow("announced length over the cap: refused before the body")
        << CannedReply::streaming(ok + "Content-Length: " + cap + "000000\r\n\r\n", "x", 50) << qsizetype(100)
        << QStringLiteral("回复过大");
    QTest::newRow("trickling body: the reply deadline")
        << CannedReply::streaming(ok + "Content-Length: 1000\r\n\r\n", "x", 20) << qsizetype(100)
        << QStringLiteral("回复超时");
    QTest::newRow("endless header lines")
        << CannedReply::streaming(ok, "X-Padding: " + QByteArray(200, 'p') + "\r\n", 0) << qsizetype(100)
        << QStringLiteral("回复超时");
    QTest::newRow("trickling header lines")
        << CannedReply::streaming(ok, "X-Slow: 1\r\n", 20) << qsizetype(100) << QStringLiteral("回复超时");
    QTest::newRow("1xx answers forever: the first one is not a 200")
        << CannedReply::streaming({}, "HTTP/1.1 102 Processing\r\n\r\n", 5) << qsizetype(100)
        << QStringLiteral("HTTP 102");
    QTest::newRow("101 Switching Protocols") << CannedReply::streaming(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "\x81\x05hello", 50)
                                             << qsizetype(100) << QStringLiteral("HTTP 101");
    QTest::newRow("gzip under chunked: not taken as the reply")
        << CannedReply{ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\n\x1f\x8b\x08\x00\x00\r\n0\r\n\r\n"}
        << qsizetype(100) << QStringLiteral("传输编码");
    QTest::newRow("conflicting Content-Lengths")
        << CannedReply{ok + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}"} << qsizetype(100)
        << QStringLiteral("长度");
    CannedReply reset{{}, CannedReply::Kind::Reset, 0};
    QTest::newRow("reset mid-upload") << early(reset) << qsizetype(32 * 1024 * 1024) << QString();
}

void TestRequestLimits::hostileReplies()
{
    QFETCH(CannedReply, reply);
    QFETCH(qsizetype, upload);
    QFETCH(QString, reason);
    // Qt sends a request again once when its connection breaks early; each try meets the same server.
    constexpr int kTries = 3;
    for (int i = 0; i < kTries; ++i)
        m_api->enqueue(reply);
    m_form->EditFileName->setText(writeFile(QStringLiteral("a.png"), upload));
    const auto boxes = ModalDriver::clickingOk();
    [[maybe_unused]] const qint64 before = procStatusKilobytes(0, "VmRSS:"); // unused under the sanitizer

    m_form->btnStartClick();

    QCOMPARE(boxes->count(), 0);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    QCOMPARE(panel(0), QStringLiteral("上传失败"));
    const QString tip = m_form->statusPanel(0)->toolTip();
    QVERIFY2(!tip.isEmpty() && tip.contains(reason), qPrintable(tip));
    QCOMPARE(m_form->Memo1->toPlainText(), QString());
    QVERIFY(m_form->btnStart->isEnabled());
    QCOMPARE(panel(2), QString());
#if !defined(__SANITIZE_ADDRESS__)
    // Whatever the server sends, no more than the cap and a few MB of it is ever held (the sanitizer's quarantine
    // would blur this).
    constexpr qint64 kSlackKilobytes = 8 * 1024;
    // Qt 6.4 keeps every header line it is sent until the reply deadline, and nothing of ours sees them before
    // then: how much it holds follows the machine's speed. Measured up to 12 MB on a loaded 2-core machine.
    const qint64 qtHeaderLines = QByteArray(QTest::currentDataTag()) == "endless header lines" ? 24 * 1024 : 0;
    QVERIFY2(procStatusKilobytes(0, "VmRSS:") - before
                 < HttpRequest::kReplyCap / 1024 + kSlackKilobytes + qtHeaderLines + upload / 1024,
             qPrintable(QStringLiteral("%1 kB more").arg(procStatusKilobytes(0, "VmRSS:") - before)));
#endif
}

void TestRequestLimits::escCancelsTheRun_data()
{
    QTest::addColumn<bool>("duringHead");
    QTest::newRow("during the upload") << false;
    QTest::newRow("during the length query") << true;
}

void TestRequestLimits::escCancelsTheRun()
{
    QFETCH(bool, duringHead);
    LoopbackServer& waiting = duringHead ? *m_images : *m_api;
    waiting.enqueue(CannedReply::hang());
    connect(&waiting, &LoopbackServer::requestReceived, this,
            [this] { QTest::keyClick(m_form->EditUrl, Qt::Key_Escape); });

    if (duringHead) {
        m_form->EditUrl->setText(m_images->url(QStringLiteral("/cat.png")).toString());
        m_form->Button4Click();
    } else {
        m_form->EditFileName->setText(writeFile(QStringLiteral("a.png"), 1000));
        m_form->btnStartClick();
    }

    QCOMPARE(panel(0), QStringLiteral("上传失败"));
    QCOMPARE(m_form->statusPanel(0)->toolTip(), QStringLiteral("已取消"));
    QVERIFY(m_form->btnStart->isEnabled());
    QCOMPARE(m_api->requests().size(), duringHead ? 0 : 1);
    QTRY_COMPARE(waiting.droppedConnections(), 1);
    QVERIFY(m_form->isVisible());
}

void TestRequestLimits::closingAnotherWindowDoesNotAbort()
{
    CannedReply slow = CannedReply::http(200, R"({"imgurl":"http:\/\/x\/a.png"})");
    slow.delayMs = 500;
    m_api->enqueue(slow);
    QWidget other;
    connect(m_api.get(), &LoopbackServer::requestReceived, this, [&] {
        QToolTip::showText(m_form->mapToGlobal(QPoint(10, 10)), QStringLiteral("提示"), m_form.get());
        other.show();
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != m_form.get() && window->isVisible())
                window->close();
    });
    m_form->EditFileName->setText(writeFile(QStringLiteral("a.png"), 1000));

    m_form->btnStartClick();

    QVERIFY(!other.isVisible());
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("http://x/a.png"));
}

void TestRequestLimits::panel2ShowsTheShareSent()
{
    CannedReply reply = CannedReply::http(200, "{}");
    reply.delayMs = 200; // room for the watch below to see the last share before the run ends
    m_api->enqueue(reply);
    QStringList seen;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (seen.isEmpty() || seen.constLast() != panel(2))
            seen << panel(2);
    });
    watch.start(0);
    m_form->EditFileName->setText(writeFile(QStringLiteral("big.jpg"), 64 * 1024 * 1024));

    m_form->btnStartClick();
    watch.stop();

    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(panel(2), QString());
    seen.removeAll(QString());
    QVERIFY2(seen.size() >= 2, qPrintable(seen.join(u' ')));
    int last = -1;
    for (const QString& text : seen) {
        QVERIFY2(text.endsWith(u'%'), qPrintable(text));
        const int share = text.chopped(1).toInt();
        QVERIFY(share >= last && share <= 100);
        last = share;
    }
    QCOMPARE(last, 100);
}

QTEST_MAIN(TestRequestLimits)
#include "tst_request_limits.moc"
