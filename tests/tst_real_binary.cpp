// The shipped program in a real X session (Xvfb), driven with real input (xdotool): closing it during an upload,
// clicks and keys made while it waits, and an image pasted from the X11 clipboard (xclip). Uploads go to the
// built-in image API address on loopback, where a recording server stands in for the image host.
#include "LoopbackServer.h"
#include "ProcessEnd.h"
#include "X11Window.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Where the controls are, relative to the window (the page's controls sit below the tab bar).
const QPoint kEditFileName(226, 90);
const QPoint kStartButton(515, 90);

CannedReply refusal(int delayMs)
{
    return {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", CannedReply::Kind::Respond, delayMs};
}
} // namespace

class TestRealBinary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void closingDuringAnUploadEndsItAndExits();
    void clicksAndKeysDuringAnUploadAreDropped();
    void pastedImageGoesOutAsItsExactBytes();

private:
    void launch();
    bool xdotool(const QStringList& arguments);
    void click(const QPoint& at, int times = 1);
    void closeWindow();

    QProcess m_xvfb;
    QByteArray m_display;
    std::unique_ptr<QTemporaryDir> m_scratch;
    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<QProcess> m_app;
    std::unique_ptr<QProcess> m_clipboardOwner;
    QString m_window;
    QString m_image;
};

void TestRealBinary::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool");
    for (int number = 140; number < 200 && m_display.isEmpty(); ++number) {
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            continue;
        m_xvfb.start(QStringLiteral("Xvfb"),
                     {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                      QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (QTest::qWaitFor([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)); }, 10'000))
            m_display = ":" + QByteArray::number(number);
        else
            m_xvfb.kill(), m_xvfb.waitForFinished();
    }
    QVERIFY2(!m_display.isEmpty(), "Xvfb did not start");
    qputenv("DISPLAY", m_display);
}

void TestRealBinary::cleanupTestCase()
{
    m_xvfb.kill();
    m_xvfb.waitForFinished();
}

void TestRealBinary::init()
{
    m_scratch = std::make_unique<QTemporaryDir>();
    QFile::setPermissions(m_scratch->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_image = m_scratch->filePath(QStringLiteral("cat.png"));
    QFile image(m_image);
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(4096, 'p'));
    m_api = std::make_unique<LoopbackServer>(std::make_unique<QTcpServer>(), QHostAddress(QHostAddress::LocalHost),
                                             quint16(BRENVAST_HOST_PORT));
    if (!m_api->isListening())
        QSKIP("the built-in image host port is taken (is brenvast-host running?)");
}

void TestRealBinary::cleanup()
{
    if (m_clipboardOwner) {
        m_clipboardOwner->kill();
        m_clipboardOwner->waitForFinished();
        m_clipboardOwner.reset();
    }
    if (m_app) {
        m_app->kill();
        m_app->waitForFinished();
        m_app.reset();
    }
    m_api.reset();
    m_scratch.reset();
}

void TestRealBinary::launch()
{
    m_app = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_scratch->path());
    m_app->setProcessEnvironment(env);
    m_app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_app->start(QStringLiteral(BRENVAST_BINARY), {});
    QVERIFY(m_app->waitForStarted());

    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                             QStringLiteral("--name"), QStringLiteral("^Brenvast1\\.0$")});
    QVERIFY(waitForEnd(search, 20'000));
    m_window = QString::fromLatin1(search.readAllStandardOutput().trimmed().split('\n').value(0));
    QVERIFY(!m_window.isEmpty());
    QTest::qWait(300); // let it settle, as a person would before clicking
}

bool TestRealBinary::xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

void TestRealBinary::click(const QPoint& at, int times)
{
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), m_window, QString::number(at.x()),
                     QString::number(at.y()), QStringLiteral("click"), QStringLiteral("--repeat"),
                     QString::number(times), QStringLiteral("1")}));
}

void TestRealBinary::closeWindow()
{
    QVERIFY(requestWindowClose(m_display, m_window.toULong()));
}

void TestRealBinary::closingDuringAnUploadEndsItAndExits()
{
    m_api->enqueue(CannedReply::hang());
    launch();
    click(kEditFileName);
    QVERIFY(xdotool({QStringLiteral("type"), m_image}));
    click(kStartButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_api->requests().size(), 1, 10'000);
    QVERIFY(m_api->requests().constFirst().startsWith("POST /api/image.ali "));

    closeWindow();

    QVERIFY(waitForEnd(*m_app, 10'000));
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);
    QTRY_COMPARE(m_api->droppedConnections(), 1); // the request was aborted, not left behind
}

void TestRealBinary::clicksAndKeysDuringAnUploadAreDropped()
{
    constexpr int kReplyDelayMs = 3000; // ample time for the input below, even on a busy machine
    m_api->enqueue(refusal(kReplyDelayMs));
    m_api->enqueue(refusal(0));
    launch();
    click(kEditFileName);
    QVERIFY(xdotool({QStringLiteral("type"), m_image}));
    click(kStartButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_api->requests().size(), 1, 10'000);

    // While it waits: a double click on "上传1", then back to the path field and typing over it.
    click(kStartButton, 2);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("shift+Tab")}));
    QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("zzz")}));
    QTest::qWait(kReplyDelayMs + 1000);
    QCOMPARE(m_api->requests().size(), 1); // nothing was queued to run afterwards

    // The path is intact: "上传1" uploads the same file again (typed over, it would name no file and send nothing).
    click(kStartButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_api->requests().size(), 2, 10'000);
    QVERIFY(m_api->requests().at(1).startsWith("POST /api/image.ali "));

    closeWindow();
    QVERIFY(waitForEnd(*m_app, 10'000));
    QCOMPARE(m_app->exitCode(), 0);
}

void TestRealBinary::pastedImageGoesOutAsItsExactBytes()
{
    if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        QSKIP("needs xclip");
    // Screen-sized and noisy: megabytes, more than X11 hands over in one piece.
    QImage screen(1920, 1080, QImage::Format_RGB32);
    QRandomGenerator random(1080);
    random.fillRange(reinterpret_cast<quint32*>(screen.bits()), screen.sizeInBytes() / 4);
    const QString path = m_scratch->filePath(QStringLiteral("screenshot.png"));
    QVERIFY(screen.save(path, "PNG"));
    QFile image(path);
    QVERIFY(image.open(QIODevice::ReadOnly));
    const QByteArray png = image.readAll();
    // Another program owns the clipboard and serves the image from there, as a screenshot tool does.
    m_clipboardOwner = std::make_unique<QProcess>();
    m_clipboardOwner->start(QStringLiteral("xclip"),
                            {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                             QStringLiteral("image/png"), QStringLiteral("-quiet"), QStringLiteral("-i"),
                             image.fileName()});
    QVERIFY(m_clipboardOwner->waitForStarted());
    QVERIFY(QTest::qWaitFor(
        [] {
            QProcess targets;
            targets.start(QStringLiteral("xclip"),
                          {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                           QStringLiteral("TARGETS"), QStringLiteral("-o")});
            return waitForEnd(targets, 5'000) && targets.readAllStandardOutput().contains("image/png");
        },
        10'000));
    m_api->enqueue(CannedReply::http(200, R"({"imgurl":"http:\/\/127.0.0.1\/p.png"})"));
    launch();
    click(kEditFileName);

    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+v")}));

    QTRY_COMPARE_WITH_TIMEOUT(m_api->requests().size(), 1, 10'000);
    const QByteArray request = m_api->requests().constFirst();
    QVERIFY(request.startsWith("POST /api/image.ali "));
    QVERIFY(request.contains("; filename=\"clipboard.png\"\r\nContent-Type: image/png\r\n\r\n" + png + "\r\n--"));

    closeWindow();
    QVERIFY(waitForEnd(*m_app, 10'000));
    QCOMPARE(m_app->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestRealBinary)
#include "tst_real_binary.moc"
