// A 401 from the image API: the window asks for a login in a dialog of its own and sends the upload again with it;
// a refused login asks again, a few times at most; cancelling fails the run with "需要登录". The image's own server
// is not ours and never gets asked for.
#include "HttpCall.h"
#include "LoginDialog.h"
#include "LoginReplies.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "ProxyLoginDialog.h"
#include "QtTranslations.h"
#include "Unit1.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTest>

namespace {
// What the user types into one login dialog; an empty user name cancels it.
struct Answer {
    QString user;
    QString password;
};

} // namespace

Q_DECLARE_METATYPE(QList<Answer>)

class TestServerLogin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loginDialog_data();
    void loginDialog();
    void loginIsKeptForTheSession();
    void aKnownLoginGoesWithTheFirstRequest();
    void aRefusedLoginIsNeverSentAgain();
    void imageServerNeverGetsAsked();
    void buttonsSayOkAndCancelInChinese_data();
    void buttonsSayOkAndCancelInChinese();

private:
    std::unique_ptr<ModalDriver> answering(QList<Answer> answers);
    QList<QByteArray> authorizations() const;
    QString panel(int index) const { return m_form->statusPanel(index)->text(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<LoopbackServer> m_images;
    std::unique_ptr<TForm1> m_form;
    QStringList m_titles;
};

void TestServerLogin::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_api = std::make_unique<LoopbackServer>();
    m_images = std::make_unique<LoopbackServer>();
    m_form = std::make_unique<TForm1>();
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(m_api->url(QStringLiteral("/api/image.ali")).toString());
    m_form->EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    m_titles.clear();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestServerLogin::cleanup()
{
    m_form.reset();
    m_images.reset();
    m_api.reset();
    m_dir.reset();
}

std::unique_ptr<ModalDriver> TestServerLogin::answering(QList<Answer> answers)
{
    return std::make_unique<ModalDriver>([this, answers](QDialog* dialog) mutable {
        m_titles << dialog->windowTitle();
        auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("serverUser"));
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("serverPassword"));
        if (!user || !password || answers.isEmpty() || answers.constFirst().user.isEmpty()) {
            dialog->reject();
            return;
        }
        const Answer answer = answers.size() > 1 ? answers.takeFirst() : answers.constFirst();
        user->setText(answer.user);
        password->setText(answer.password);
        dialog->accept();
    });
}

QList<QByteArray> TestServerLogin::authorizations() const
{
    return firstValues(m_api->requests(), "Authorization");
}

void TestServerLogin::loginDialog_data()
{
    QTest::addColumn<int>("refusals"); // 401s before the 200, if any
    QTest::addColumn<bool>("accepts");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QString>("tip"); // empty when the upload succeeds

    const Answer right{QStringLiteral("ming"), QStringLiteral("s3cret:密")};
    const Answer wrong{QStringLiteral("ming"), QStringLiteral("guess")};
    QTest::newRow("right login") << 1 << true << QList<Answer>{right} << QString();
    QTest::newRow("wrong, then right") << 2 << true << QList<Answer>{wrong, right} << QString();
    QTest::newRow("the same wrong login twice, then right")
        << 3 << true << QList<Answer>{wrong, wrong, right} << QString();
    QTest::newRow("cancel") << 1 << false << QList<Answer>{Answer{}} << QStringLiteral("需要登录");
    QTest::newRow("wrong every time: a few tries, then the refusal")
        << HttpCall::kMaxLoginTries + 1 << false << QList<Answer>{wrong}
        << QStringLiteral("HTTP 401: 用户名或密码不对");
}

void TestServerLogin::loginDialog()
{
    QFETCH(int, refusals);
    QFETCH(bool, accepts);
    QFETCH(QList<Answer>, answers);
    QFETCH(QString, tip);
    for (int i = 0; i < refusals; ++i)
        m_api->enqueue(unauthorized());
    if (accepts)
        m_api->enqueue(CannedReply::http(200, R"({"imgurl":"http:\/\/img\/a.png"})"));
    const auto driver = answering(answers);

    m_form->btnStartClick();

    const int asked = std::min(refusals, HttpCall::kMaxLoginTries);
    QCOMPARE(m_titles, QStringList(asked, QStringLiteral("Quorlin")));
    QCOMPARE(m_api->unexpectedRequests(), 0);
    const QList<QByteArray> sent = authorizations();
    QCOMPARE(sent.size(), tip == QStringLiteral("需要登录") ? 1 : refusals + int(accepts));
    QCOMPARE(sent.constFirst(), QByteArray()); // nothing before the server asks
    for (qsizetype i = 1; i < sent.size(); ++i) {
        const Answer& answer = answers.at(std::min(i - 1, answers.size() - 1));
        QCOMPARE(sent.at(i), basic(answer.user, answer.password));
    }
    if (accepts) {
        QCOMPARE(panel(0), QStringLiteral("上传完成"));
        QCOMPARE(m_form->Edit1->text(), QStringLiteral("http://img/a.png"));
    } else {
        QCOMPARE(panel(0), QStringLiteral("上传失败"));
        QCOMPARE(m_form->statusPanel(0)->toolTip(), tip);
    }
}

// A login the server took goes with the next upload without a question. Should the server refuse it then (its password
// changed), it reaches the server that once, not once more from Qt's own memory of it, and the user is asked.
void TestServerLogin::loginIsKeptForTheSession()
{
    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    const auto driver =
        answering({{QStringLiteral("ming"), QStringLiteral("right")}, {QStringLiteral("ming"), QStringLiteral("new")}});
    m_form->btnStartClick();
    QCOMPARE(m_titles.size(), 1);

    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    m_form->btnStartClick();

    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_titles.size(), 2);
    const QList<QByteArray> sent = authorizations();
    QCOMPARE(sent.count(basic(QStringLiteral("ming"), QStringLiteral("right"))), 2); // each upload's first request
    QCOMPARE(sent.constLast(), basic(QStringLiteral("ming"), QStringLiteral("new")));
}

void TestServerLogin::aKnownLoginGoesWithTheFirstRequest()
{
    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    const auto driver = answering({{QStringLiteral("ming"), QStringLiteral("密 right")}});
    m_form->btnStartClick();
    QCOMPARE(m_api->requests().size(), 2);

    // The next upload sends its body once, with the login.
    m_api->enqueue(CannedReply::http(200, "{}"));
    m_form->btnStartClick();
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_api->requests().size(), 3);
    QCOMPARE(authorizations().constLast(), basic(QStringLiteral("ming"), QStringLiteral("密 right")));
    QCOMPARE(m_titles.size(), 1);
}

// A typo, then Esc, then the next upload: each login the user typed reaches the server once, and no more, since each
// refusal counts towards the server's limit on failed logins.
void TestServerLogin::aRefusedLoginIsNeverSentAgain()
{
    QList<Answer> answers{
        {QStringLiteral("ming"), QStringLiteral("guess")}, Answer{}, {QStringLiteral("ming"), QStringLiteral("right")}};
    QStringList hints; // what each dialog says of a refusal
    const ModalDriver driver([&](QDialog* dialog) {
        const auto* hint = dialog->findChild<QLabel*>(QStringLiteral("serverRefusal"));
        hints << (hint ? hint->text() : QString());
        const Answer answer = answers.isEmpty() ? Answer{} : answers.takeFirst();
        if (answer.user.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->findChild<QLineEdit*>(QStringLiteral("serverUser"))->setText(answer.user);
        dialog->findChild<QLineEdit*>(QStringLiteral("serverPassword"))->setText(answer.password);
        dialog->accept();
    });
    m_api->enqueue(unauthorized());
    m_api->enqueue(unauthorized());
    m_form->btnStartClick();
    QCOMPARE(panel(0), QStringLiteral("上传失败"));

    m_api->enqueue(unauthorized());
    m_api->enqueue(CannedReply::http(200, "{}"));
    m_form->btnStartClick();

    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_api->unexpectedRequests(), 0);
    QCOMPARE(authorizations(),
             (QList<QByteArray>{QByteArray(), basic(QStringLiteral("ming"), QStringLiteral("guess")), QByteArray(),
                                basic(QStringLiteral("ming"), QStringLiteral("right"))}));
    QCOMPARE(hints, (QStringList{QString(), QStringLiteral("用户名或密码错误"), QString()}));
}

void TestServerLogin::imageServerNeverGetsAsked()
{
    m_images->enqueue(CannedReply::head("401 Unauthorized\r\n" + kChallenge.trimmed()));
    m_form->EditUrl->setText(m_images->url(QStringLiteral("/cat.png")).toString());
    const auto driver = answering({{QStringLiteral("ming"), QStringLiteral("right")}});

    m_form->Button4Click();

    QCOMPARE(m_titles, QStringList());
    QCOMPARE(panel(0), QStringLiteral("上传失败"));
    QVERIFY2(m_form->statusPanel(0)->toolTip().endsWith(QStringLiteral("（HTTP 401）")),
             qPrintable(m_form->statusPanel(0)->toolTip()));
    QCOMPARE(m_images->requests().size(), 1);
    QCOMPARE(m_api->requests().size(), 0);
}

void TestServerLogin::buttonsSayOkAndCancelInChinese_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("server login") << QStringLiteral("server");
    QTest::newRow("proxy login") << QStringLiteral("proxy");
}

// On an English desktop, where start-up loads Qt's English catalogue, our own dialogs still say 确定 and 取消.
void TestServerLogin::buttonsSayOkAndCancelInChinese()
{
    QFETCH(QString, kind);
    if (LoopbackServer::underWine())
        QCOMPARE(QLocale::system().language(), QLocale::English); // as the test's environment sets it
    installQtTranslations(QLocale(QLocale::English, QLocale::UnitedStates));
    QStringList texts;
    const ModalDriver driver([&](QDialog* dialog) {
        if (const auto* buttons = dialog->findChild<QDialogButtonBox*>()) {
            for (const QAbstractButton* button : buttons->buttons())
                texts << button->text();
        }
        dialog->reject();
    });

    const auto login =
        kind == QStringLiteral("server")
            ? askServerLogin(m_form.get(), m_api->url({}), QString())
            : askProxyLogin(m_form.get(), QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128));

    QVERIFY(!login);
    texts.sort();
    QCOMPARE(texts, (QStringList{QStringLiteral("取消"), QStringLiteral("确定")}));
}

QTEST_MAIN(TestServerLogin)
#include "tst_server_login.moc"
