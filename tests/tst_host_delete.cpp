// Delete links against the real brenvast-host, on both stores (a local folder, and Ceph's RADOS Gateway started for
// the run): every endpoint's upload is a claim whose link deletes it, a GET never deletes, two claims on one image,
// refused requests that lose nothing, an image stored before claims, `remove` over claims, and the window's delete.
#include "CephS3.h"
#include "ContextMenu.h"
#include "DeleteLinks.h"
#include "HostProcess.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "ProcessEnd.h"
#include "Unit1.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace deletelinks;

namespace {
const QString kLocal = QStringLiteral("local");
const QString kS3 = QStringLiteral("s3");
// A run of the secret this long in the output is a leak of it.
constexpr qsizetype kSecretPiece = 12;

// One row for each store, named after it; the rest of the row follows.
QTestData& row(const QString& store, const char* name)
{
    return QTest::newRow(qPrintable(store + QStringLiteral(": ") + QString::fromUtf8(name))) << store;
}

bool leaks(const QByteArray& output, const QString& secret)
{
    for (qsizetype at = 0; at + kSecretPiece <= secret.size(); ++at)
        if (output.contains(secret.mid(at, kSecretPiece).toLatin1()))
            return true;
    return false;
}
} // namespace

class TestHostDelete : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void everyUploadsLinkDeletesIt_data();
    void everyUploadsLinkDeletesIt();
    void refusedDeletesLoseNothing_data();
    void refusedDeletesLoseNothing();
    void anImageGoesWithItsLastClaim_data();
    void anImageGoesWithItsLastClaim();
    void anImageStoredBeforeClaimsStays_data();
    void anImageStoredBeforeClaimsStays();
    void aTakenDownImageAnswersItsClaims410_data();
    void aTakenDownImageAnswersItsClaims410();
    void theWindowDeletesThroughTheRealHost_data();
    void theWindowDeletesThroughTheRealHost();

private:
    // Starts this test's host on the store; the test fails (and returns null) when it does not start.
    HostProcess* startHost(const QString& store, const QStringList& extra = {});
    QStringList storeOptions(const QString& store) const;
    // Writes the bytes as an image that was stored before claims existed, as an older host stored it.
    bool storeAsBefore(const QString& store, const QByteArray& bytes);

    std::unique_ptr<CephS3> m_ceph;
    QString m_cephMissing;
    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<HostProcess> m_host;
    QString m_prefix;
    int m_run = 0;
};

void TestHostDelete::initTestCase()
{
    m_cephMissing = CephS3::missingTool();
    if (!m_cephMissing.isEmpty())
        return; // the S3 rows skip
    m_ceph = std::make_unique<CephS3>();
    QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
}

void TestHostDelete::cleanupTestCase()
{
    m_ceph.reset();
}

void TestHostDelete::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_prefix = (m_ceph ? m_ceph->runPrefix() : QString()) + QStringLiteral("delete-%1/").arg(++m_run);
}

void TestHostDelete::cleanup()
{
    m_network.clearConnectionCache();
    m_host.reset();
    m_data.reset();
}

QStringList TestHostDelete::storeOptions(const QString& store) const
{
    return store == kS3 ? m_ceph->hostOptions(m_prefix) : QStringList();
}

HostProcess* TestHostDelete::startHost(const QString& store, const QStringList& extra)
{
    if (store == kS3 && !m_ceph)
        return nullptr;
    m_host = std::make_unique<HostProcess>(m_data->filePath(QStringLiteral("data")));
    if (!m_host->start(storeOptions(store) + extra))
        return nullptr;
    return m_host.get();
}

bool TestHostDelete::storeAsBefore(const QString& store, const QByteArray& bytes)
{
    const QString name = idOf(bytes) + QStringLiteral(".png");
    if (store == kLocal) {
        QFile file(m_data->filePath(QStringLiteral("data/i/") + name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    int status = 0;
    const QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    m_ceph->request(QStringLiteral("PUT"), QStringLiteral("/%1/%2%3").arg(m_ceph->bucket(), m_prefix, name), &status,
                    bytes,
                    {"Content-Type: image/png", "x-amz-meta-sha256: " + sha256,
                     "x-amz-meta-size: " + QByteArray::number(bytes.size())});
    return status == 200;
}

#define SKIP_WITHOUT_STORE(store)                                                                                      \
    if ((store) == kS3 && !m_ceph)                                                                                     \
    QSKIP(qPrintable(m_cephMissing + QStringLiteral(" is missing: apt-get install ceph-mon ceph-osd radosgw")))

void TestHostDelete::everyUploadsLinkDeletesIt_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fromAddress"); // the upload names a network image rather than sending a file
    QTest::addColumn<bool>("asPage");      // the delete comes from the link's page in a browser, not a program
    for (const QString& store : {kLocal, kS3}) {
        row(store, "a file to image.ali, deleted by a program") << QStringLiteral("/api/image.ali") << false << false;
        row(store, "a file to image.jd, deleted from its page") << QStringLiteral("/api/image.jd") << false << true;
        row(store, "a file to image.sogou") << QStringLiteral("/api/image.sogou") << false << false;
        row(store, "a network image") << QStringLiteral("/api/image.ali") << true << false;
    }
}

void TestHostDelete::everyUploadsLinkDeletesIt()
{
    QFETCH(QString, store);
    QFETCH(QString, path);
    QFETCH(bool, fromAddress);
    QFETCH(bool, asPage);
    SKIP_WITHOUT_STORE(store);
    HostProcess* host = startHost(store, {QStringLiteral("--allow-private-fetch")});
    QVERIFY(host);
    const QByteArray bytes = png("deleted by its link " + path.toLatin1() + (fromAddress ? "address" : "file"));
    LoopbackServer origin;
    origin.enqueue(CannedReply::http(200, bytes, "Content-Type: image/png\r\n"));
    const Reply stored = fromAddress ? finish(startUpload(m_network, host->base() + path,
                                                          addressForm(origin.url(QStringLiteral("/a.png")).toString())))
                                     : upload(m_network, host->base(), bytes, path);
    QCOMPARE(stored.status, 200);
    static const QRegularExpression shape(QStringLiteral("^(.*)/delete/[A-Za-z0-9_-]{22}#[A-Za-z0-9_-]{43}$"));
    const auto match = shape.match(stored.deleteLink());
    QVERIFY2(match.hasMatch(), stored.body.constData());
    QCOMPARE(match.captured(1), host->base());
    QCOMPARE(stored.headers.value("cache-control"), "no-store");

    // Its page, as often as it is opened, and its script: the image stays.
    for (int i = 0; i < 2; ++i) {
        const Reply page = get(m_network, stored.deleteAddress());
        QCOMPARE(page.status, 200);
        QVERIFY(page.headers.value("content-type").startsWith("text/html"));
        QVERIFY(page.headers.value("content-security-policy").contains("script-src 'self'"));
        QVERIFY(page.body.contains("/i/" + stored.name().toLatin1()));
        QVERIFY(page.body.contains("/delete/page.js"));
        QVERIFY(!page.body.contains("<script>"));
        QVERIFY(page.body.contains("JavaScript"));
    }
    const Reply script = get(m_network, host->base() + QStringLiteral("/delete/page.js"));
    QCOMPARE(script.status, 200);
    QVERIFY(script.body.contains("location.hash"));
    QCOMPARE(get(m_network, stored.link()).body, bytes);

    const Headers page{{"Origin", host->base().toLatin1()}, {"Sec-Fetch-Site", "same-origin"}};
    const Reply deleted = deleteBy(m_network, stored, asPage ? page : Headers{});
    QCOMPARE(deleted.status, 200);
    QCOMPARE(deleted.message(), QStringLiteral("图片已删除"));
    QCOMPARE(get(m_network, stored.link()).status, 404);
    // Used once: the link leads nowhere now.
    const Reply again = deleteBy(m_network, stored);
    QCOMPARE(again.status, 404);
    QCOMPARE(again.json().value(QStringLiteral("code")).toInt(), 404);
    QCOMPARE(get(m_network, stored.deleteAddress()).status, 404);

    // Not blocked: the same bytes are welcome again, with a link of their own.
    const Reply back = upload(m_network, host->base(), bytes);
    QCOMPARE(back.status, 200);
    QCOMPARE(back.name(), stored.name());
    QVERIFY(back.deleteLink() != stored.deleteLink());
    QCOMPARE(get(m_network, back.link()).body, bytes);
    QCOMPARE(deleteBy(m_network, back).status, 200);
    QCOMPARE(get(m_network, back.link()).status, 404);

    // The secret is in no line of the host's log: the delete's is the claim's address alone.
    const QByteArray log = host->output();
    QVERIFY(log.contains("POST /delete/" + stored.deleteAddress().section(QLatin1Char('/'), -1).toLatin1() + " 200"));
    QVERIFY2(!leaks(log, stored.secret()) && !leaks(log, back.secret()), log.constData());
}

void TestHostDelete::refusedDeletesLoseNothing_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("claim"); // "" for the upload's own
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<int>("status");
    const QByteArray form = "application/x-www-form-urlencoded";
    const QByteArray other = "secret=" + QByteArray(43, 'A');
    const QString nobody = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
    // "SECRET" stands for the upload's own secret.
    for (const QString& store : {kLocal, kS3}) {
        row(store, "a wrong secret") << QString() << other << form << Headers{} << 403;
        row(store, "a secret cut short") << QString() << QByteArray("secret=SECRET").chopped(1) << form << Headers{}
                                         << 400;
        row(store, "a secret one too long") << QString() << QByteArray("secret=SECRETx") << form << Headers{} << 400;
        row(store, "a secret with a character out of base64url")
            << QString() << QByteArray("secret=%21SECRET").chopped(1) << form << Headers{} << 400;
        row(store, "no body") << QString() << QByteArray() << form << Headers{} << 400;
        row(store, "another field") << QString() << QByteArray("key=SECRET") << form << Headers{} << 400;
        row(store, "the secret twice") << QString() << QByteArray("secret=SECRET&secret=SECRET") << form << Headers{}
                                       << 400;
        row(store, "JSON") << QString() << QByteArray(R"({"secret":"SECRET"})") << QByteArray("application/json")
                           << Headers{} << 400;
        row(store, "a multipart form") << QString()
                                       << QByteArray("--b\r\nContent-Disposition: form-data; name=\"secret\"\r\n\r\n"
                                                     "SECRET\r\n--b--\r\n")
                                       << QByteArray("multipart/form-data; boundary=b") << Headers{} << 400;
        row(store, "plain text") << QString() << QByteArray("secret=SECRET") << QByteArray("text/plain") << Headers{}
                                 << 400;
        row(store, "a body past the limit")
            << QString() << "secret=SECRET&pad=" + QByteArray(4096, 'x') << form << Headers{} << 400;
        row(store, "an unknown claim") << nobody << QByteArray("secret=SECRET") << form << Headers{} << 404;
        row(store, "a claim id of the wrong shape")
            << QStringLiteral("short") << QByteArray("secret=SECRET") << form << Headers{} << 404;
        row(store, "another site's page")
            << QString() << QByteArray("secret=SECRET") << form
            << Headers{{"Origin", "http://elsewhere.example"}, {"Sec-Fetch-Site", "cross-site"}} << 403;
        row(store, "a page of a sister site")
            << QString() << QByteArray("secret=SECRET") << form
            << Headers{{"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}} << 403;
        row(store, "a page that hides its origin")
            << QString() << QByteArray("secret=SECRET") << form << Headers{{"Origin", "null"}} << 403;
    }
}

void TestHostDelete::refusedDeletesLoseNothing()
{
    QFETCH(QString, store);
    QFETCH(QString, claim);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    QFETCH(Headers, headers);
    QFETCH(int, status);
    SKIP_WITHOUT_STORE(store);
    HostProcess* host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("kept through a refused delete " + QByteArray(QTest::currentDataTag()));
    const Reply stored = upload(m_network, host->base(), bytes);
    QCOMPARE(stored.status, 200);
    body.replace("SECRET", stored.secret().toLatin1());
    const QString address =
        claim.isEmpty() ? stored.deleteAddress() : host->base() + QStringLiteral("/delete/") + claim;

    const Reply refused = finish(startDelete(m_network, address, body, headers, type));
    QCOMPARE(refused.status, status);
    QCOMPARE(refused.json().value(QStringLiteral("code")).toInt(), status);
    QVERIFY(!refused.message().isEmpty());

    // Nothing was lost: the image is there, and its link still deletes it.
    QCOMPARE(get(m_network, stored.link()).body, bytes);
    QCOMPARE(deleteBy(m_network, stored).status, 200);
    QCOMPARE(get(m_network, stored.link()).status, 404);
}

void TestHostDelete::anImageGoesWithItsLastClaim_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("second"); // where the second upload of the same bytes goes
    for (const QString& store : {kLocal, kS3}) {
        row(store, "twice to one endpoint") << QStringLiteral("/api/image.ali");
        row(store, "to two endpoints") << QStringLiteral("/api/image.sogou");
    }
}

void TestHostDelete::anImageGoesWithItsLastClaim()
{
    QFETCH(QString, store);
    QFETCH(QString, second);
    SKIP_WITHOUT_STORE(store);
    HostProcess* host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("claimed twice");
    const Reply first = upload(m_network, host->base(), bytes);
    const Reply other = upload(m_network, host->base(), bytes, second);
    QCOMPARE(first.status, 200);
    QCOMPARE(other.status, 200);
    QCOMPARE(other.link(), first.link());
    QVERIFY(other.deleteAddress() != first.deleteAddress());

    QCOMPARE(deleteBy(m_network, first).status, 200);
    QCOMPARE(get(m_network, first.link()).body, bytes); // the other claim holds it
    QCOMPARE(deleteBy(m_network, first).status, 404);
    QCOMPARE(deleteBy(m_network, other).status, 200);
    QCOMPARE(get(m_network, first.link()).status, 404);
}

void TestHostDelete::anImageStoredBeforeClaimsStays_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<int>("claims"); // made later, by uploads of the same bytes
    for (const QString& store : {kLocal, kS3}) {
        row(store, "one claim made later") << 1;
        row(store, "two claims made later") << 2;
    }
}

void TestHostDelete::anImageStoredBeforeClaimsStays()
{
    QFETCH(QString, store);
    QFETCH(int, claims);
    SKIP_WITHOUT_STORE(store);
    HostProcess* host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("stored before claims");
    QVERIFY(storeAsBefore(store, bytes));
    QList<Reply> made;
    for (int i = 0; i < claims; ++i) {
        made << upload(m_network, host->base(), bytes);
        QCOMPARE(made.constLast().status, 200);
        QVERIFY(!made.constLast().deleteLink().isEmpty());
    }
    for (const Reply& claim : made) {
        const Reply deleted = deleteBy(m_network, claim);
        QCOMPARE(deleted.status, 200);
        QCOMPARE(get(m_network, claim.link()).body, bytes);
    }
    // The last one's answer says that the image stays, and why.
    QVERIFY2(deleteBy(m_network, made.constFirst()).status == 404, "a claim is deleted once");
    const Reply again = upload(m_network, host->base(), bytes);
    const Reply last = deleteBy(m_network, again);
    QCOMPARE(last.status, 200);
    QVERIFY2(last.message().contains(QStringLiteral("仍然保留")), qPrintable(last.message()));
    QCOMPARE(get(m_network, again.link()).body, bytes);
}

void TestHostDelete::aTakenDownImageAnswersItsClaims410_data()
{
    QTest::addColumn<QString>("store");
    for (const QString& store : {kLocal, kS3})
        row(store, "removed by the operator");
}

void TestHostDelete::aTakenDownImageAnswersItsClaims410()
{
    QFETCH(QString, store);
    SKIP_WITHOUT_STORE(store);
    HostProcess* host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("taken down over its claims");
    const Reply first = upload(m_network, host->base(), bytes);
    const Reply second = upload(m_network, host->base(), bytes);
    QCOMPARE(second.status, 200);

    QProcess remove; // as the operator runs it, beside the host
    remove.start(QStringLiteral(BRENVAST_HOST_BINARY),
                 QStringList{QStringLiteral("remove")}
                     + (store == kS3 ? storeOptions(store)
                                     : QStringList{QStringLiteral("--data"), m_data->filePath(QStringLiteral("data"))})
                     + QStringList{idOf(bytes)});
    QVERIFY(waitForEnd(remove, 30'000));
    QVERIFY2(remove.exitCode() == 0, remove.readAllStandardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(get(m_network, first.link()).status, 410, 10'000);

    for (const Reply& claim : {first, second}) {
        QCOMPARE(get(m_network, claim.deleteAddress()).status, 410);
        const Reply answer = deleteBy(m_network, claim);
        QCOMPARE(answer.status, 410);
        QCOMPARE(answer.message(), QStringLiteral("这张图片已被管理员删除"));
    }
    QCOMPARE(finish(startDelete(m_network, first.deleteAddress(), "secret=" + QByteArray(43, 'A'))).status, 403);
    // The block stands.
    QCOMPARE(upload(m_network, host->base(), bytes).status, 451);
}

void TestHostDelete::theWindowDeletesThroughTheRealHost_data()
{
    QTest::addColumn<QString>("store");
    for (const QString& store : {kLocal, kS3})
        row(store, "upload, then 删除这张图片 from the menu of 复制");
}

void TestHostDelete::theWindowDeletesThroughTheRealHost()
{
    QFETCH(QString, store);
    SKIP_WITHOUT_STORE(store);
    HostProcess* host = startHost(store);
    QVERIFY(host);
    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(host->base() + QStringLiteral("/api/image.jd"));
    form.EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.btnStartClick();
    QTRY_COMPARE_WITH_TIMEOUT(form.statusPanel(0)->text(), QStringLiteral("上传完成"), 30'000);
    const QString link = form.Edit1->text();
    QCOMPARE(get(m_network, link).status, 200);

    ModalDriver confirm([](QDialog* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog))
            box->button(QMessageBox::Ok)->click();
        else
            dialog->reject();
    });
    QMenu* menu = openMenuOf(form.Button6);
    QVERIFY(menu);
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("删除这张图片"))
            chosen = action;
    QVERIFY2(chosen, qPrintable(textsOf(*menu).join(u'|')));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
    QTRY_COMPARE_WITH_TIMEOUT(form.statusPanel(0)->text(), QStringLiteral("图片已删除"), 30'000);
    QCOMPARE(get(m_network, link).status, 404);
}

QTEST_MAIN(TestHostDelete)
#include "tst_host_delete.moc"
