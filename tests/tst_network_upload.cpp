// "上传2" from the real window: one HEAD to the image's own server, the fill to its length, then the address (not
// the image) posted to the image API.
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "Unit1.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(CannedReply)

class TestNetworkUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void addressGoesOutExactlyAsTyped();
    void lengthQueryDecidesWhetherToPost_data();
    void lengthQueryDecidesWhetherToPost();
    void emptyAddressShowsTheMessage();
    void queryReadsTheAddressAgainButTheFormKeepsItsOwn();

private:
    QString panel(int index) const { return m_form->statusPanel(index)->text(); }

    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<LoopbackServer> m_images;
    std::unique_ptr<TForm1> m_form;
};

void TestNetworkUpload::init()
{
    m_api = std::make_unique<LoopbackServer>();
    m_images = std::make_unique<LoopbackServer>();
    m_form = std::make_unique<TForm1>();
    // The first item added to an empty list becomes the current one, so the upload goes to the
    // loopback server without a selection being made.
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(m_api->url(QStringLiteral("/api/image.jd")).toString());
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestNetworkUpload::cleanup()
{
    // The window goes before the servers it talks to, in the reverse of the order in init().
    m_form.reset();
    m_images.reset();
    m_api.reset();
}

void TestNetworkUpload::addressGoesOutExactlyAsTyped()
{
    // Letters outside ASCII, a space inside the path, a query and a trailing space: whatever a URL
    // class would escape or a trim would cut shows up as a difference in the posted bytes.
    const QString address = m_images->url(QStringLiteral("/相册/猫 1.png")).toString() + QStringLiteral("?w=2&名=值 ");
    m_form->EditUrl->setText(address);
    // A text set beforehand makes any write to this panel visible, even one that would empty it.
    m_form->statusPanel(1)->setText(QStringLiteral("文件大小: 1 KB"));
    m_images->enqueue(CannedReply::head("200 OK\r\nContent-Length: 3000"));
    m_api->enqueue(CannedReply::http(200, R"({"imgurl":"https:\/\/img.example.net\/n.png"})"));

    // The call comes back when the upload is over, running events meanwhile. That is why the
    // checks below need no wait.
    m_form->Button4Click();

    QCOMPARE(m_images->requests().size(), 1);
    QVERIFY(m_images->requests().constFirst().startsWith("HEAD /"));
    QCOMPARE(m_api->requests().size(), 1);
    const RawRequest post = RawRequest::parse(m_api->requests().constFirst());
    QCOMPARE(post.requestLine, QByteArray("POST /api/image.jd HTTP/1.1"));
    const QByteArray contentType = post.values("Content-Type").value(0);
    // 9 is the length of "boundary=". The boundary is taken from the request itself, and the
    // expected header and body are then rebuilt around it.
    const QByteArray boundary = contentType.mid(contentType.indexOf("boundary=") + 9);
    QCOMPARE(contentType, "multipart/form-data; boundary=" + boundary);
    const QByteArray expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"imgurl\"\r\n\r\n"
                                + address.toUtf8() + "\r\n--" + boundary
                                + "\r\nContent-Disposition: form-data; name=\"Filedata\"\r\n\r\nFiledata\r\n--"
                                + boundary + "--\r\n";
    QCOMPARE(post.body, expected);
    // Comparing with a list of one also fails if the header is sent twice.
    QCOMPARE(post.values("Content-Length"), QList<QByteArray>{QByteArray::number(expected.size())});

    // The reply writes its slashes as "\/", a JSON escape, so the link must come from decoding the
    // JSON and not from cutting it out of the text.
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("https://img.example.net/n.png"));
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(panel(1), QStringLiteral("文件大小: 1 KB")); // only the local upload writes the size
}

void TestNetworkUpload::lengthQueryDecidesWhetherToPost_data()
{
    QTest::addColumn<QString>("address"); // "IMAGES" stands for the image server's address
    QTest::addColumn<CannedReply>("answer");
    QTest::addColumn<bool>("posted");
    // How often the bar moves to a new value above zero.
    QTest::addColumn<int>("advances");
    QTest::addColumn<qint64>("length");

    // Qt Test runs this function before init(), when there is no image server yet, so the rows
    // carry a placeholder that the test replaces.
    const QString images = QStringLiteral("IMAGES/cat.png");
    // 1048576 / 2048 = 512, with no shorter step at the end.
    QTest::newRow("200, 1 MiB: 512 advances of 2048")
        << images << CannedReply::head("200 OK\r\nContent-Length: 1048576") << true << 512 << qint64(1048576);
    // A length of 0 is still a length, so the form is posted. The row after this one has no length
    // at all and must not post.
    QTest::newRow("200, empty image: bar stays empty")
        << images << CannedReply::head("200 OK\r\nContent-Length: 0") << true << 0 << qint64(0);
    QTest::newRow("no Content-Length") << images << CannedReply::head("200 OK") << false << 0 << qint64(0);
    QTest::newRow("404") << images << CannedReply::head("404 Not Found\r\nContent-Length: 10") << false << 0
                         << qint64(0);
    // The redirect is not followed: the test expects a single request at the image server, and a
    // second one to /dog.png would raise that count.
    QTest::newRow("302") << images << CannedReply::head("302 Found\r\nLocation: /dog.png\r\nContent-Length: 10")
                         << false << 0 << qint64(0);
    QTest::newRow("connection refused")
        << QStringLiteral("http://127.0.0.1:%1/cat.png").arg(LoopbackServer::closedPort()) << CannedReply() << false
        << 0 << qint64(0);
    // An address that is not for HTTP must fail like an unreachable one, without a request to
    // either server.
    QTest::newRow("file address") << QStringLiteral("file:///etc/hostname") << CannedReply() << false << 0 << qint64(0);
    QTest::newRow("data address") << QStringLiteral("data:image/png;base64,iVBORw0KGgo=") << CannedReply() << false << 0
                                  << qint64(0);
    QTest::newRow("plain text") << QStringLiteral("我的猫") << CannedReply() << false << 0 << qint64(0);
}

void TestNetworkUpload::lengthQueryDecidesWhetherToPost()
{
    QFETCH(QString, address);
    QFETCH(CannedReply, answer);
    QFETCH(bool, posted);
    QFETCH(int, advances);
    QFETCH(qint64, length);

    const bool asksImages = address.startsWith(QStringLiteral("IMAGES"));
    address.replace(QStringLiteral("IMAGES"), m_images->url({}).toString());
    // A reply is queued just where a request is expected, for the query here and for the form
    // below.
    if (asksImages)
        m_images->enqueue(answer);
    if (posted)
        m_api->enqueue(CannedReply::http(200, "{}"));
    m_form->EditUrl->setText(address);

    QList<int> fill;
    // The signal comes when the value changes, and going back to 0 is left out, so the list holds
    // the forward steps alone.
    connect(m_form->ProgressBar1, &QProgressBar::valueChanged, this, [&](int value) {
        if (value > 0)
            fill << value;
    });
    // Starts true and can only fall, so one wrong state at any request is kept. In rows where no
    // request arrives it stays true and shows nothing.
    bool busyStateSeen = true;
    const auto checkBusy = [&] {
        busyStateSeen = busyStateSeen && !m_form->btnStart->isEnabled() && m_form->Button4->isEnabled();
    };
    connect(m_images.get(), &LoopbackServer::requestReceived, this, checkBusy);
    // No row expects -1, so the comparison below fails if the form's arrival was not noticed.
    int advancesBeforePost = -1;
    connect(m_api.get(), &LoopbackServer::requestReceived, this, [&] {
        checkBusy();
        advancesBeforePost = int(fill.size());
    });
    const auto boxes = ModalDriver::clickingOk();

    m_form->Button4Click();

    // A failed query is told in the status panel and its tooltip, not in a message box.
    QCOMPARE(boxes->count(), 0);
    QCOMPARE(m_images->requests().size(), asksImages ? 1 : 0);
    QCOMPARE(m_api->requests().size(), posted ? 1 : 0);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    QVERIFY(busyStateSeen);
    QVERIFY(m_form->btnStart->isEnabled());
    if (posted) {
        // In the 1 MiB row this is 512 when the form arrives and still 512 at the end, so the
        // sending of the form does not move the bar again.
        QCOMPARE(advancesBeforePost, advances); // filled before the form is sent
        QCOMPARE(fill.size(), advances);
        QCOMPARE(m_form->ProgressBar1->value(), int(length));
        QCOMPARE(panel(0), QStringLiteral("上传完成"));
    } else {
        QCOMPARE(fill.size(), 0);
        QCOMPARE(m_form->ProgressBar1->value(), 0);
        QCOMPARE(panel(0), QStringLiteral("上传失败"));
        QVERIFY(!m_form->statusPanel(0)->toolTip().isEmpty());
    }
}

void TestNetworkUpload::emptyAddressShowsTheMessage()
{
    SeenBox seen;
    const auto boxes = ModalDriver::clickingOk(&seen);
    m_form->Button4Click();
    // The message box is modal and would block the click, so the driver has to be in place before
    // it.
    QCOMPARE(boxes->count(), 1);
    QCOMPARE(seen.text, QStringLiteral("上传文件为空."));
    QCOMPARE(m_images->requests().size() + m_api->requests().size(), 0);
}

void TestNetworkUpload::queryReadsTheAddressAgainButTheFormKeepsItsOwn()
{
    const QString typed = m_images->url(QStringLiteral("/first.png")).toString();
    const QString edited = m_images->url(QStringLiteral("/second.png")).toString();
    m_form->EditUrl->setText(typed);
    m_images->enqueue(CannedReply::head("200 OK\r\nContent-Length: 10"));
    m_api->enqueue(CannedReply::http(200, "{}"));
    // Pending before the click; it runs when the upload lets the window catch up, after the form was built.
    QMetaObject::invokeMethod(
        m_form.get(), [&] { m_form->EditUrl->setText(edited); }, Qt::QueuedConnection);

    m_form->Button4Click();

    // The trailing space ends the request target, so nothing may follow the path. This is the
    // edited address, while the form below carries the typed one.
    QVERIFY(m_images->requests().value(0).startsWith("HEAD /second.png "));
    // The blank line before and the line break after pin the whole field value, not just a part of
    // it.
    QVERIFY(m_api->requests().value(0).contains("\r\n\r\n" + typed.toUtf8() + "\r\n"));
}

QTEST_MAIN(TestNetworkUpload)
#include "tst_network_upload.moc"
