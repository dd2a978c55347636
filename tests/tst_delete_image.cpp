// Taking the last uploaded image back from the window: "删除这张图片" in the menus of the result field and of "复制"
// while the last good reply carried a link to delete it, a question first, then one POST of the secret to a loopback
// image API that records it, and the outcome in the status bar.
#include "ContextMenu.h"
#include "LoginReplies.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "Unit1.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

namespace {
constexpr int kWaitMs = 30'000;
const QString kClaim = QStringLiteral("AbCdEfGhIjKlMnOpQr-_09");
const QString kSecret = QStringLiteral("Zz09-_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789a");
const QString kEntry = QStringLiteral("删除这张图片");
const QString kQuestion = QStringLiteral("确定要删除这张图片吗？删除后链接将失效。");

// What the user types into a login dialog; an empty user name cancels it.
struct Answer {
    QString user;
    QString password;
};
} // namespace

class TestDeleteImage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void entryOnlyBesideALinkToDelete_data();
    void entryOnlyBesideALinkToDelete();
    void entrySitsBelowTheLinkForms();
    void cancelSendsNothing();
    void deleting_data();
    void deleting();
    void aFailedDeleteCanBeTriedAgain();
    void hostThatWantsALogin_data();
    void hostThatWantsALogin();
    void endedWhileWaiting_data();
    void endedWhileWaiting();

private:
    QString deleteLink() const { return m_api->url(QStringLiteral("/delete/") + kClaim).toString() + u'#' + kSecret; }
    QByteArray replyWithDeleteLink() const;
    // One upload that the API answers with this reply.
    void upload(const CannedReply& reply);
    bool offersDelete(QWidget* control);
    // Picks "删除这张图片" from the menu of "复制".
    void chooseDelete();
    // Answers the question with 确定 or 取消 and the login dialogs from the list, in turn.
    std::unique_ptr<ModalDriver> answering(bool confirm, QList<Answer> logins = {});
    QString panel() const { return m_form->statusPanel(0)->text(); }
    QString tip() const { return m_form->statusPanel(0)->toolTip(); }

    std::unique_ptr<LoopbackServer> m_api;
    std::unique_ptr<TForm1> m_form;
    QList<SeenBox> m_questions;
    QStringList m_buttons; // the question's buttons, as they read
    int m_loginsAsked = 0;
};

void TestDeleteImage::init()
{
    m_api = std::make_unique<LoopbackServer>();
    m_form = std::make_unique<TForm1>();
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(m_api->url(QStringLiteral("/api/image.ali")).toString());
    m_form->EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    m_questions.clear();
    m_buttons.clear();
    m_loginsAsked = 0;
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestDeleteImage::cleanup()
{
    m_form.reset();
    m_api.reset();
}

QByteArray TestDeleteImage::replyWithDeleteLink() const
{
    return QString::fromUtf8(R"({"code":200,"imgurl":"%1","delete":"%2"})")
        .arg(m_api->url(QStringLiteral("/i/a.png")).toString(), deleteLink())
        .toUtf8();
}

void TestDeleteImage::upload(const CannedReply& reply)
{
    m_api->enqueue(reply);
    m_form->btnStartClick();
}

bool TestDeleteImage::offersDelete(QWidget* control)
{
    QMenu* menu = openMenuOf(control);
    if (!menu)
        return false;
    const bool offered = textsOf(*menu).contains(kEntry);
    menu->close();
    return offered;
}

void TestDeleteImage::chooseDelete()
{
    QMenu* menu = openMenuOf(m_form->Button6);
    QVERIFY(menu);
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == kEntry)
            chosen = action;
    QVERIFY2(chosen, qPrintable(textsOf(*menu).join(u'|')));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
}

std::unique_ptr<ModalDriver> TestDeleteImage::answering(bool confirm, QList<Answer> logins)
{
    return std::make_unique<ModalDriver>([this, confirm, logins](QDialog* dialog) mutable {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            m_questions << SeenBox::of(dialog);
            for (const QAbstractButton* button : box->buttons())
                m_buttons << button->text();
            m_buttons.sort();
            box->button(confirm ? QMessageBox::Ok : QMessageBox::Cancel)->click();
            return;
        }
        auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("serverUser"));
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("serverPassword"));
        ++m_loginsAsked;
        if (!user || !password || logins.isEmpty() || logins.constFirst().user.isEmpty()) {
            dialog->reject();
            return;
        }
        const Answer answer = logins.takeFirst();
        user->setText(answer.user);
        password->setText(answer.password);
        dialog->accept();
    });
}

void TestDeleteImage::entryOnlyBesideALinkToDelete_data()
{
    QTest::addColumn<QList<int>>("statuses"); // of the uploads, in turn
    QTest::addColumn<QStringList>("replies"); // %1: a usable link to delete the image
    QTest::addColumn<bool>("offered");
    const QString with = QString::fromUtf8(R"({"imgurl":"http:\/\/img\/a.png","delete":"%1"})");
    const QString without = QString::fromUtf8(R"({"imgurl":"http:\/\/img\/a.png"})");

    QTest::newRow("before any upload") << QList<int>{} << QStringList{} << false;
    QTest::newRow("a reply without one") << QList<int>{200} << QStringList{without} << false;
    QTest::newRow("a reply with one") << QList<int>{200} << QStringList{with} << true;
    QTest::newRow("a link without its secret")
        << QList<int>{200}
        << QStringList{QString::fromUtf8(R"({"imgurl":"http:\/\/img\/a.png","delete":"%1"})")
                           .arg(QStringLiteral("http://img/delete/x"))}
        << false;
    QTest::newRow("an ftp link") << QList<int>{200}
                                 << QStringList{QString::fromUtf8(R"({"imgurl":"x","delete":"ftp://img/delete/x#s"})")}
                                 << false;
    QTest::newRow("no image link beside it")
        << QList<int>{200} << QStringList{QString::fromUtf8(R"({"code":200,"delete":"%1"})")} << false;
    QTest::newRow("a failed upload after one") << QList<int>{200, 500} << QStringList{with, QString()} << false;
    QTest::newRow("an upload without one after one") << QList<int>{200, 200} << QStringList{with, without} << false;
    QTest::newRow("an upload with one after one without") << QList<int>{200, 200} << QStringList{without, with} << true;
}

void TestDeleteImage::entryOnlyBesideALinkToDelete()
{
    QFETCH(QList<int>, statuses);
    QFETCH(QStringList, replies);
    QFETCH(bool, offered);
    for (qsizetype i = 0; i < statuses.size(); ++i) {
        const QString reply =
            replies.at(i).contains(QStringLiteral("%1")) ? replies.at(i).arg(deleteLink()) : replies.at(i);
        upload(CannedReply::http(statuses.at(i), reply.toUtf8()));
    }
    QCOMPARE(m_api->requests().size(), statuses.size());
    QCOMPARE(offersDelete(m_form->Edit1), offered);
    QCOMPARE(offersDelete(m_form->Button6), offered);
    QCOMPARE(m_api->requests().size(), statuses.size());
}

// The link's own entries come first, then the one that takes the image back, then the field's editing entries.
void TestDeleteImage::entrySitsBelowTheLinkForms()
{
    upload(CannedReply::http(200, replyWithDeleteLink()));
    const QStringList forms{QStringLiteral("复制链接"), QStringLiteral("复制为 Markdown"),
                            QStringLiteral("复制为 HTML"), QStringLiteral("复制为 BBCode")};

    QMenu* button = openMenuOf(m_form->Button6);
    QVERIFY(button);
    QCOMPARE(textsOf(*button), (forms + QStringList{QStringLiteral("-"), kEntry}));
    button->close();

    QMenu* field = openMenuOf(m_form->Edit1);
    QVERIFY(field);
    std::unique_ptr<QMenu> standard(m_form->Edit1->createStandardContextMenu());
    const QStringList expected =
        forms + QStringList{QStringLiteral("-"), kEntry, QStringLiteral("-")} + textsOf(*standard);
    QCOMPARE(textsOf(*field), expected);
    field->close();
}

void TestDeleteImage::cancelSendsNothing()
{
    upload(CannedReply::http(200, replyWithDeleteLink()));
    const auto driver = answering(false);

    chooseDelete();
    QTRY_COMPARE_WITH_TIMEOUT(driver->count(), 1, kWaitMs);

    QCOMPARE(m_questions.size(), 1);
    QCOMPARE(m_questions.constFirst().title, QStringLiteral("Quorlin"));
    QCOMPARE(m_questions.constFirst().text, kQuestion);
    QCOMPARE(m_buttons, (QStringList{QStringLiteral("取消"), QStringLiteral("确定")}));
    // Nothing is queued: a request would meet the sentinel.
    QCOMPARE(m_api->requests().size(), 1);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    QCOMPARE(panel(), QStringLiteral("上传完成"));
    QVERIFY(offersDelete(m_form->Button6));
}

void TestDeleteImage::deleting_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("kept");

    QTest::newRow("deleted") << 200 << QByteArray(R"({"code":200,"msg":"图片已删除"})") << QByteArray()
                             << QStringLiteral("图片已删除") << QString() << false;
    QTest::newRow("wrong secret") << 403 << QByteArray(R"({"code":403,"msg":"密钥不对"})") << QByteArray()
                                  << QStringLiteral("删除失败：密钥不对") << QStringLiteral("HTTP 403: 密钥不对")
                                  << true;
    QTest::newRow("gone already") << 404 << QByteArray(R"({"code":404,"msg":"没有这张图片"})") << QByteArray()
                                  << QStringLiteral("删除失败：没有这张图片")
                                  << QStringLiteral("HTTP 404: 没有这张图片") << true;
    QTest::newRow("store away") << 503 << QByteArray(R"({"code":503,"msg":"存储暂时不可用"})")
                                << QByteArray("Retry-After: 30\r\n") << QStringLiteral("删除失败：存储暂时不可用")
                                << QStringLiteral("HTTP 503: 存储暂时不可用") << true;
    QTest::newRow("a 200 page from something on the way")
        << 200 << QByteArray("<html>hotel Wi-Fi</html>") << QByteArray()
        << QStringLiteral("删除失败：服务器的回答无法识别") << QStringLiteral("服务器的回答无法识别") << true;
}

void TestDeleteImage::deleting()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, headers);
    QFETCH(QString, shown);
    QFETCH(QString, detail);
    QFETCH(bool, kept);
    upload(CannedReply::http(200, replyWithDeleteLink()));
    QCOMPARE(m_form->Edit1->text(), m_api->url(QStringLiteral("/i/a.png")).toString());
    m_api->enqueue(CannedReply::http(status, body, headers));
    const auto driver = answering(true);

    chooseDelete();
    QTRY_COMPARE_WITH_TIMEOUT(panel(), shown, kWaitMs);

    QCOMPARE(driver->count(), 1);
    QCOMPARE(m_api->requests().size(), 2);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    const RawRequest sent = RawRequest::parse(m_api->requests().constLast());
    // The secret goes in the body alone: never in the address, where proxies and logs would see it.
    QCOMPARE(sent.requestLine, "POST /delete/" + kClaim.toLatin1() + " HTTP/1.1");
    QCOMPARE(sent.values("Content-Type"), QList<QByteArray>{"application/x-www-form-urlencoded"});
    QCOMPARE(sent.body, "secret=" + kSecret.toLatin1());
    QCOMPARE(tip(), detail);
    QVERIFY(!panel().contains(kSecret) && !tip().contains(kSecret));
    QCOMPARE(offersDelete(m_form->Edit1), kept);
    QCOMPARE(offersDelete(m_form->Button6), kept);
    QVERIFY(m_form->btnStart->isEnabled());
    // The link itself stays for copying, deleted or not.
    QCOMPARE(m_form->Edit1->text(), m_api->url(QStringLiteral("/i/a.png")).toString());
}

void TestDeleteImage::aFailedDeleteCanBeTriedAgain()
{
    upload(CannedReply::http(200, replyWithDeleteLink()));
    m_api->enqueue(CannedReply::http(503, R"({"code":503,"msg":"存储暂时不可用"})", "Retry-After: 1\r\n"));
    m_api->enqueue(CannedReply::http(200, R"({"code":200,"msg":"图片已删除"})"));
    const auto driver = answering(true);

    chooseDelete();
    QTRY_COMPARE_WITH_TIMEOUT(panel(), QStringLiteral("删除失败：存储暂时不可用"), kWaitMs);
    chooseDelete();
    QTRY_COMPARE_WITH_TIMEOUT(panel(), QStringLiteral("图片已删除"), kWaitMs);

    QCOMPARE(driver->count(), 2);
    QCOMPARE(m_api->requests().size(), 3);
    QCOMPARE(RawRequest::parse(m_api->requests().at(1)).body, RawRequest::parse(m_api->requests().at(2)).body);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    QVERIFY(!offersDelete(m_form->Button6));
}

void TestDeleteImage::hostThatWantsALogin_data()
{
    QTest::addColumn<bool>("uploadAsked"); // the upload met the 401 first
    QTest::addColumn<QString>("user");     // empty: the user cancels the login
    QTest::addColumn<QString>("shown");

    QTest::newRow("asked at the delete") << false << QStringLiteral("ming") << QStringLiteral("图片已删除");
    QTest::newRow("known from the upload") << true << QStringLiteral("ming") << QStringLiteral("图片已删除");
    QTest::newRow("cancelled") << false << QString() << QStringLiteral("删除失败：需要登录");
}

void TestDeleteImage::hostThatWantsALogin()
{
    QFETCH(bool, uploadAsked);
    QFETCH(QString, user);
    QFETCH(QString, shown);
    const QString password = QStringLiteral("s3cret:密");
    const auto driver = answering(true, {Answer{user, password}});
    if (uploadAsked)
        m_api->enqueue(unauthorized());
    upload(CannedReply::http(200, replyWithDeleteLink()));
    QCOMPARE(panel(), QStringLiteral("上传完成"));
    const qsizetype uploads = m_api->requests().size();
    if (!uploadAsked)
        m_api->enqueue(unauthorized());
    if (!user.isEmpty())
        m_api->enqueue(CannedReply::http(200, R"({"code":200,"msg":"图片已删除"})"));

    chooseDelete();
    QTRY_COMPARE_WITH_TIMEOUT(panel(), shown, kWaitMs);

    QCOMPARE(m_loginsAsked, 1);
    QCOMPARE(m_api->unexpectedRequests(), 0);
    const QList<QByteArray> deletes = firstValues(m_api->requests().mid(uploads), "Authorization");
    // A login the host took for the upload goes with the delete from the start, so its body goes once.
    const QList<QByteArray> expected = uploadAsked      ? QList<QByteArray>{basic(user, password)}
                                       : user.isEmpty() ? QList<QByteArray>{QByteArray()}
                                                        : QList<QByteArray>{QByteArray(), basic(user, password)};
    QCOMPARE(deletes, expected);
    for (const QByteArray& request : m_api->requests().mid(uploads))
        QCOMPARE(RawRequest::parse(request).body, "secret=" + kSecret.toLatin1());
    QCOMPARE(offersDelete(m_form->Button6), user.isEmpty());
}

void TestDeleteImage::endedWhileWaiting_data()
{
    QTest::addColumn<bool>("closing"); // else Esc
    QTest::newRow("Esc") << false;
    QTest::newRow("closing the window") << true;
}

// A host that never answers: Esc ends the wait and keeps the entry; closing the window ends it too, and the window
// goes away cleanly.
void TestDeleteImage::endedWhileWaiting()
{
    QFETCH(bool, closing);
    upload(CannedReply::http(200, replyWithDeleteLink()));
    m_api->enqueue(CannedReply::hang());
    connect(m_api.get(), &LoopbackServer::requestReceived, m_form.get(), [this, closing] {
        if (closing)
            m_form->close();
        else
            QTest::keyClick(m_form->Edit1, Qt::Key_Escape);
    });
    const auto driver = answering(true);

    chooseDelete();
    QTRY_VERIFY_WITH_TIMEOUT(panel().startsWith(QStringLiteral("删除失败：")), kWaitMs);

    QTRY_COMPARE_WITH_TIMEOUT(m_api->droppedConnections(), 1, kWaitMs);
    QCOMPARE(m_api->requests().size(), 2);
    QVERIFY(m_form->btnStart->isEnabled());
    QCOMPARE(m_form->isVisible(), !closing);
    if (!closing) {
        QCOMPARE(panel(), QStringLiteral("删除失败：已取消"));
        QVERIFY(offersDelete(m_form->Button6));
    }
}

QTEST_MAIN(TestDeleteImage)
#include "tst_delete_image.moc"
