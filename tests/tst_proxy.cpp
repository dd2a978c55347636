// Both requests through the system's proxy settings: plain http is forwarded the standard way, the length query goes
// through the proxy too, and a proxy that wants a login gets one from a dialog, asked once per session.
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "Unit1.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace {
// Every test starts with its own loopback proxy, named in the http_proxy variable, and its own
// form whose one upload address is a closed port. A run can therefore succeed only if its requests
// reach m_proxy, which answers from the replies queued beforehand. The tests call the form's click
// handlers directly and read the status panels straight after, so they count on a handler
// returning only when its run is over. The login tests also keep a ModalDriver alive across the
// run, because the dialog opens inside that call.
const QString kNotLoopback = QStringLiteral("0.0.0.0");
} // namespace

class TestProxy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void plainHttpUploadIsForwarded();
    void lengthQueryGoesThroughTheProxy();
    void proxyLoginIsAskedOncePerSession();
    void cancelledProxyLoginFailsTheRun();
    void credentialsInTheSettingAreUsedWithoutAsking();

private:
    void useProxy(const QByteArray& credentials = {});
    QString panel(int index) const { return m_form->statusPanel(index)->text(); }
    static std::unique_ptr<ModalDriver> loginWith(const QString& user, const QString& password, int* asked);

    std::unique_ptr<LoopbackServer> m_proxy;
    std::unique_ptr<TForm1> m_form;
    QString m_endpoint;
};

void TestProxy::init()
{
    m_proxy = std::make_unique<LoopbackServer>();
    // Needs m_proxy, whose port goes into the setting.
    useProxy();
    m_form = std::make_unique<TForm1>();
    // Qt never sends loopback addresses to a proxy. This one is not taken for loopback, yet it names this machine, so
    // a request that went around the proxy would still stay here (and find nothing listening).
    m_endpoint = QStringLiteral("http://%1:%2/api/image.ali").arg(kNotLoopback).arg(LoopbackServer::closedPort());
    // Once cleared, the box takes the next item added as its current one, so no built-in address
    // can be used by mistake.
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(m_endpoint);
    m_form->EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestProxy::cleanup()
{
    // Reverse order of init(): the form goes before the server it talks to.
    m_form.reset();
    m_proxy.reset();
    qunsetenv("http_proxy");
}

void TestProxy::useProxy(const QByteArray& credentials)
{
    const QByteArray login = credentials.isEmpty() ? QByteArray() : credentials + '@';
    qputenv("http_proxy", "http://" + login + "127.0.0.1:" + QByteArray::number(m_proxy->url({}).port()));
    // A no_proxy inherited from the environment could exempt the address and bypass the proxy.
    qunsetenv("no_proxy");
}

// An empty user means "cancel the dialog". The count is written through the pointer, so the
// caller's int has to outlive the driver.
std::unique_ptr<ModalDriver> TestProxy::loginWith(const QString& user, const QString& password, int* asked)
{
    // Captures by copy, since the arguments may be temporaries that are gone by the time a dialog
    // opens.
    return std::make_unique<ModalDriver>([=](QDialog* dialog) {
        ++*asked;
        // A dialog with another title is turned down but still counted, so an unexpected box shows
        // up in the caller's count.
        if (dialog->windowTitle() != QStringLiteral("Quorlin") || user.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->findChild<QLineEdit*>(QStringLiteral("proxyUser"))->setText(user);
        dialog->findChild<QLineEdit*>(QStringLiteral("proxyPassword"))->setText(password);
        dialog->accept();
    });
}

void TestProxy::plainHttpUploadIsForwarded()
{
    m_proxy->enqueue(CannedReply::http(200, R"({"imgurl":"http:\/\/img\/p.png"})"));

    m_form->btnStartClick();

    QCOMPARE(m_proxy->requests().size(), 1);
    const RawRequest sent = RawRequest::parse(m_proxy->requests().constFirst());
    // The whole URL in the request line marks a forwarded request; one sent straight to its server
    // would name only the path.
    QCOMPARE(sent.requestLine, "POST " + m_endpoint.toLatin1() + " HTTP/1.1");
    QVERIFY(sent.body.contains("name=\"Filedata\""));
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("http://img/p.png"));
}

void TestProxy::lengthQueryGoesThroughTheProxy()
{
    const QString image = QStringLiteral("http://%1:%2/cat.png").arg(kNotLoopback).arg(LoopbackServer::closedPort());
    // Replies are used in order: this one answers the HEAD, the next one the upload.
    m_proxy->enqueue(CannedReply::head("200 OK\r\nContent-Length: 20"));
    m_proxy->enqueue(CannedReply::http(200, "{}"));
    m_form->EditUrl->setText(image);

    m_form->Button4Click();

    QCOMPARE(m_proxy->requests().size(), 2);
    QCOMPARE(RawRequest::parse(m_proxy->requests().at(0)).requestLine, "HEAD " + image.toLatin1() + " HTTP/1.1");
    QVERIFY(m_proxy->requests().at(1).startsWith("POST " + m_endpoint.toLatin1()));
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
}

void TestProxy::proxyLoginIsAskedOncePerSession()
{
    // The colon belongs to the password, so a login split at the wrong colon would not match.
    m_proxy->requireProxyLogin("ming", "s3cret:x");
    m_proxy->enqueue(CannedReply::http(200, "{}"));
    m_proxy->enqueue(CannedReply::http(200, "{}"));
    int asked = 0;
    const auto driver = loginWith(QStringLiteral("ming"), QStringLiteral("s3cret:x"), &asked);

    m_form->btnStartClick();
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(asked, 1);

    m_form->btnStartClick();
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(asked, 1); // the second run in the session uses what was given
    QCOMPARE(m_proxy->requests().size(), 2);
}

void TestProxy::cancelledProxyLoginFailsTheRun()
{
    m_proxy->requireProxyLogin("user", "password");
    int asked = 0;
    const auto driver = loginWith({}, {}, &asked);

    m_form->btnStartClick();

    QCOMPARE(asked, 1);
    QCOMPARE(panel(0), QStringLiteral("上传失败"));
    QCOMPARE(m_form->statusPanel(0)->toolTip(), QStringLiteral("已取消"));
    // The attempt that was refused for lack of a login is not among the recorded requests.
    QCOMPARE(m_proxy->requests().size(), 0);
    QVERIFY(m_form->btnStart->isEnabled());
}

void TestProxy::credentialsInTheSettingAreUsedWithoutAsking()
{
    m_proxy->requireProxyLogin("user", "pass");
    // Replaces what init() set, after the form was built, so the proxy has to be looked up when
    // the run starts.
    useProxy("user:pass");
    m_proxy->enqueue(CannedReply::http(200, "{}"));
    int asked = 0;
    // Would cancel any dialog, so a needless question fails the run as well as the count.
    const auto driver = loginWith({}, {}, &asked);

    m_form->btnStartClick();

    QCOMPARE(asked, 0);
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
}

QTEST_MAIN(TestProxy)
#include "tst_proxy.moc"
