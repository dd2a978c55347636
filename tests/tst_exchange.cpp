// Uploading a local file from the real window to a loopback server: the request on the wire, the reply handling,
// the status bar, the progress bar, and the window's behaviour while it waits.
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(CannedReply)

class TestExchange : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void localFileGoesOutAsTheExactMultipartForm();
    void replyHandling_data();
    void replyHandling();
    void linkOfASuccessfulUploadLandsInTheResultField();
    void emptyFieldShowsTheMessageAndTouchesNothing();
    void unreadableFileShowsTheFailureAndSendsNothing();
    void endpointIsReadJustBeforePosting();
    void emptyFileIsSentAndLeavesTheBarEmpty();
    void inputDuringTheWaitIsDropped();
    void closingTheWindowWhileWaitingAbortsTheRequest();

private:
    QString writeFile(const QString& name, const QByteArray& content);
    void pointAt(const LoopbackServer& server);
    QString panel(int index) const { return m_form->statusPanel(index)->text(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<TForm1> m_form;
};

void TestExchange::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<LoopbackServer>();
    m_form = std::make_unique<TForm1>();
    pointAt(*m_server);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestExchange::cleanup()
{
    m_form.reset();
    m_server.reset();
    m_dir.reset();
}

QString TestExchange::writeFile(const QString& name, const QByteArray& content)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return QDir::toNativeSeparators(path); // as 浏览 fills the field
}

void TestExchange::pointAt(const LoopbackServer& server)
{
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItems({server.url(QStringLiteral("/api/image.ali")).toString(),
                                   server.url(QStringLiteral("/api/image.jd")).toString(),
                                   server.url(QStringLiteral("/api/image.sogou")).toString()});
}

void TestExchange::localFileGoesOutAsTheExactMultipartForm()
{
    QByteArray content(1'500'000, '\0');
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    const QString name = QStringLiteral("图片 ü.jpg");
    m_form->EditFileName->setText(writeFile(name, content));
    m_server->enqueue(CannedReply::http(200, R"({"imgurl":"x"})"));

    m_form->btnStartClick();

    QCOMPARE(m_server->requests().size(), 1);
    const RawRequest request = RawRequest::parse(m_server->requests().constFirst());
    QCOMPARE(request.requestLine, QByteArray("POST /api/image.ali HTTP/1.1"));
    const QList<QByteArray> contentTypes = request.values("Content-Type");
    QCOMPARE(contentTypes.size(), 1);
    QVERIFY2(contentTypes.constFirst().startsWith("multipart/form-data; boundary="), contentTypes.constFirst());
    const QByteArray boundary = contentTypes.constFirst().mid(int(strlen("multipart/form-data; boundary=")));
    QVERIFY(!boundary.isEmpty() && !content.contains(boundary));
    QCOMPARE(request.values("Content-Length"), QList<QByteArray>{QByteArray::number(request.body.size())});
    QVERIFY(request.values("Transfer-Encoding").isEmpty());
    QCOMPARE(request.values("User-Agent"), QList<QByteArray>{"Brenvast/1.0"});

    const QByteArray expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\""
                                + name.toUtf8() + "\"\r\nContent-Type: image/jpeg\r\n\r\n" + content + "\r\n--"
                                + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nmultipart\r\n--"
                                + boundary + "--\r\n";
    QCOMPARE(request.body.size(), expected.size());
    QVERIFY(request.body == expected);

    QCOMPARE(panel(1), QStringLiteral("文件大小: 1.43 MB"));
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_server->unexpectedRequests(), 0);
}

void TestExchange::replyHandling_data()
{
    QTest::addColumn<CannedReply>("reply");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("barFilled");
    QTest::addColumn<QString>("detail");

    const QByteArray json = R"({"imgurl":"https:\/\/img.example.net\/a.jpg","code":200})";
    QTest::newRow("200") << CannedReply::http(200, json) << true << true << true << "";
    QTest::newRow("500") << CannedReply::http(500, R"({"error":"boom"})") << true << false << true << "HTTP 500";
    QTest::newRow("302 is not followed") << CannedReply::http(302, {}, "Location: /elsewhere\r\n") << true << false
                                         << true << "HTTP 302";
    QTest::newRow("connection refused") << CannedReply{} << false << false << false << "";
    CannedReply reset = CannedReply::http(200, json);
    reset.raw.chop(10);
    reset.kind = CannedReply::Kind::Reset;
    QTest::newRow("reset mid-reply") << reset << true << false << false << "";
    QTest::newRow("stalled server") << CannedReply::hang() << true << false << false << "数据";
}

void TestExchange::replyHandling()
{
    QFETCH(CannedReply, reply);
    QFETCH(bool, reachable);
    QFETCH(bool, succeeds);
    QFETCH(bool, barFilled);
    QFETCH(QString, detail);

    if (reachable) {
        m_server->enqueue(reply);
    } else {
        m_form->ComboBoxUrl->setItemText(
            0, QStringLiteral("http://127.0.0.1:%1/api/image.ali").arg(LoopbackServer::closedPort()));
    }
    if (reply.kind == CannedReply::Kind::Hang)
        m_form->setStallTimeout(300ms); // short only where the silence is the point: a loaded machine is slow too
    m_form->Memo1->setPlainText(QStringLiteral("old reply"));
    m_form->EditFileName->setText(writeFile(QStringLiteral("cat.png"), QByteArray(5000, 'p')));
    const auto boxes = ModalDriver::clickingOk();

    m_form->btnStartClick();

    QCOMPARE(boxes->count(), 0);
    QVERIFY(m_form->btnStart->isEnabled());
    QVERIFY(m_form->Button4->isEnabled());
    QCOMPARE(m_server->unexpectedRequests(), 0);
    if (succeeds) {
        QCOMPARE(m_form->Memo1->toPlainText(),
                 QString::fromUtf8(reply.raw.mid(reply.raw.indexOf("\r\n\r\n") + 4)) + u'\n');
        QCOMPARE(panel(0), QStringLiteral("上传完成"));
        QVERIFY(m_form->statusPanel(0)->toolTip().isEmpty());
    } else {
        QCOMPARE(m_form->Memo1->toPlainText(), QString());
        QCOMPARE(panel(0), QStringLiteral("上传失败"));
        const QString tip = m_form->statusPanel(0)->toolTip();
        QVERIFY2(!tip.isEmpty() && tip.contains(detail), qPrintable(tip));
    }
    const QProgressBar* bar = m_form->ProgressBar1;
    if (barFilled) {
        QCOMPARE(bar->maximum(), 5000);
        QCOMPARE(bar->value(), 5000);
    } else {
        QCOMPARE(bar->value(), 0);
    }
}

void TestExchange::linkOfASuccessfulUploadLandsInTheResultField()
{
    m_form->EditFileName->setText(writeFile(QStringLiteral("a.png"), "png"));
    m_server->enqueue(CannedReply::http(200, R"({"code":0,"imgurl":"https:\/\/img.example.net\/2026\/a.png"})"));
    m_form->btnStartClick();
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("https://img.example.net/2026/a.png"));

    // A reply without a link is still shown, and the last good link stays.
    const QByteArray noLink = R"({"code":1,"msg":"busy"})";
    m_server->enqueue(CannedReply::http(200, noLink));
    m_form->btnStartClick();
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("https://img.example.net/2026/a.png"));
    QCOMPARE(m_form->Memo1->toPlainText(), QString::fromUtf8(noLink) + u'\n');
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_server->requests().size(), 2);
}

void TestExchange::emptyFieldShowsTheMessageAndTouchesNothing()
{
    m_form->Memo1->setPlainText(QStringLiteral("previous reply"));
    SeenBox seen;
    const auto boxes = ModalDriver::clickingOk(&seen);

    m_form->btnStartClick();

    QCOMPARE(boxes->count(), 1);
    QCOMPARE(seen.text, QStringLiteral("上传文件为空."));
    QCOMPARE(seen.title, QStringLiteral("Quorlin"));
    QCOMPARE(seen.icon, QMessageBox::NoIcon);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(seen.screenCentred);
    QCOMPARE(m_form->Memo1->toPlainText(), QStringLiteral("previous reply"));
    QCOMPARE(panel(0), QString());
    QCOMPARE(m_server->requests().size(), 0);

    m_form->EditFileName->setText(QStringLiteral(" ")); // a blank is text, not emptiness
    m_form->btnStartClick();
    QCOMPARE(seen.icon, QMessageBox::Critical);
}

void TestExchange::unreadableFileShowsTheFailureAndSendsNothing()
{
    m_form->Memo1->setPlainText(QStringLiteral("previous reply"));
    m_form->EditFileName->setText(m_dir->filePath(QStringLiteral("missing.jpg")));
    SeenBox seen;
    const auto boxes = ModalDriver::clickingOk(&seen);

    m_form->btnStartClick();

    QCOMPARE(boxes->count(), 1);
    QCOMPARE(seen.title, QStringLiteral("Quorlin"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QVERIFY2(seen.text.contains(QStringLiteral("missing.jpg")) && seen.text.endsWith(u'.'), qPrintable(seen.text));
    QCOMPARE(m_form->Memo1->toPlainText(), QString());
    QCOMPARE(panel(0), QString());
    QCOMPARE(panel(1), QString());
    QVERIFY(m_form->btnStart->isEnabled());
    QTest::qWait(50);
    QCOMPARE(m_server->requests().size(), 0);
}

void TestExchange::endpointIsReadJustBeforePosting()
{
    m_form->EditFileName->setText(writeFile(QStringLiteral("a.gif"), "GIF89a"));
    m_server->enqueue(CannedReply::http(200, "{}"));
    // Pending before the click; it runs when the upload lets the window catch up, before the post.
    QMetaObject::invokeMethod(
        m_form.get(), [this] { m_form->ComboBoxUrl->setCurrentIndex(2); }, Qt::QueuedConnection);

    m_form->btnStartClick();

    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(m_server->requests().constFirst().startsWith("POST /api/image.sogou "));
}

void TestExchange::emptyFileIsSentAndLeavesTheBarEmpty()
{
    m_form->EditFileName->setText(writeFile(QStringLiteral("empty.bmp"), {}));
    m_server->enqueue(CannedReply::http(200, "{}"));

    m_form->btnStartClick();

    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(m_server->requests().constFirst().contains("Content-Type: image/"));
    QCOMPARE(panel(1), QStringLiteral("文件大小: 0 KB"));
    QCOMPARE(m_form->ProgressBar1->value(), 0);
    QVERIFY(m_form->ProgressBar1->maximum() > m_form->ProgressBar1->minimum()); // no busy animation
}

void TestExchange::inputDuringTheWaitIsDropped()
{
    m_form->EditFileName->setText(writeFile(QStringLiteral("a.jpg"), "jpeg"));
    CannedReply slow = CannedReply::http(200, "{}");
    slow.delayMs = 300;
    m_server->enqueue(slow);
    connect(m_server.get(), &LoopbackServer::requestReceived, this, [this] {
        QTest::keyClicks(m_form->EditUrl, QStringLiteral("typed"));
        QTest::mouseClick(m_form->btnStart, Qt::LeftButton);
        QTest::mouseClick(m_form->Button4, Qt::LeftButton);
    });
    const auto boxes = ModalDriver::clickingOk();

    m_form->btnStartClick();
    QTest::qWait(100); // whatever was queued would run now

    QCOMPARE(m_form->EditUrl->text(), QString());
    QCOMPARE(boxes->count(), 0); // "上传2" with an empty address would have said so
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
}

void TestExchange::closingTheWindowWhileWaitingAbortsTheRequest()
{
    m_form->EditFileName->setText(writeFile(QStringLiteral("a.jpg"), "jpeg"));
    m_server->enqueue(CannedReply::hang());
    connect(m_server.get(), &LoopbackServer::requestReceived, m_form.get(), [this] { m_form->close(); });
    const auto boxes = ModalDriver::clickingOk();
    QElapsedTimer clock;
    clock.start();

    m_form->btnStartClick();

    QVERIFY(clock.elapsed() < 10'000); // ended by the close, not by the 30 s stall guard
    QVERIFY(!m_form->isVisible());
    QCOMPARE(boxes->count(), 0);
    QTRY_COMPARE(m_server->droppedConnections(), 1);
    QCOMPARE(panel(0), QStringLiteral("上传失败"));
}

QTEST_MAIN(TestExchange)
#include "tst_exchange.moc"
