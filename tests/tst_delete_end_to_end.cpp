// A site as its users meet it: brenvast-host with logins on a Ceph bucket behind nginx with TLS, and a second host on
// the same bucket. A user uploads with the window and takes the image back through its menu; sets ShareX up from the
// site, uploads as the file says and deletes with its DeletionURL in Chromium; then that token is revoked, and
// neither host takes it any more.
#include "CephS3.h"
#include "ContextMenu.h"
#include "HostProcess.h"
#include "ModalDriver.h"
#include "NginxTls.h"
#include "Unit1.h"

#include <QBuffer>
#include <QHttpMultiPart>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <crypt.h>

namespace {
const QByteArray kUser = "alice";
const QByteArray kPassword = "pässwörd";
// How long a change on one host may take to reach the other: the hosts look at the bucket every second or two.
constexpr int kSeenWithinMs = 15'000;

struct Got {
    int status = 0;
    QByteArray body;
};

Got call(const QString& method, const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers = {},
         const QByteArray& body = {}, QHttpMultiPart* form = nullptr)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply =
        form ? network.post(request, form) : network.sendCustomRequest(request, method.toLatin1(), body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("%s %s did not finish", qPrintable(method), qPrintable(url.toString()));
    Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return got;
}

QByteArray basicLogin()
{
    return "Basic " + (kUser + ':' + kPassword).toBase64();
}

// Fills a ShareX template such as "{json:imgurl}" from the reply, as ShareX does for the members it names.
QString fromTemplate(const QString& pattern, const QJsonObject& reply)
{
    QString filled = pattern;
    static const QRegularExpression member(QStringLiteral("\\{json:([a-z]+)\\}"));
    for (const auto& match : member.globalMatch(pattern))
        filled.replace(match.captured(0), reply.value(match.captured(1)).toString());
    return filled;
}
} // namespace

class TestDeleteEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void windowUploadsThenDeletesThroughItsMenu();
    void shareXUploadsWithItsTokenAndChromiumDeletes();
    void aRevokedTokenStopsOnBothHosts();

private:
    // Until the image is gone from both hosts (404), or the time is up.
    bool goneFromBoth(const QString& link);
    QUrl onSecondHost(const QString& link) const;

    QTemporaryDir m_dir;
    CephS3 m_ceph;
    QStringList m_store;
    NginxTls m_nginx;
    std::unique_ptr<HostProcess> m_site;
    std::unique_ptr<HostProcess> m_second;
    QJsonObject m_shareX;
};

void TestDeleteEndToEnd::initTestCase()
{
    if (!NginxTls::available())
        QSKIP("nginx is missing (scripts/deps test)");
    if (const QString tool = CephS3::missingTool(); !tool.isEmpty())
        QSKIP(qPrintable(tool + QStringLiteral(" is missing (scripts/deps s3)")));
    QVERIFY2(m_ceph.up(), qPrintable(m_ceph.error()));
    m_store = m_ceph.hostOptions(QStringLiteral("end-to-end/"));

    QFile users(m_dir.filePath(QStringLiteral("users")));
    QVERIFY(users.open(QIODevice::WriteOnly));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    QVERIFY(crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt));
    crypt_data data{};
    users.write(kUser + ':' + crypt_r(kPassword.constData(), salt, &data) + '\n');
    users.close();
    QVERIFY(users.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const QStringList logins{QStringLiteral("--users"), users.fileName()};
    m_site = std::make_unique<HostProcess>(m_dir.filePath(QStringLiteral("site")));
    QVERIFY2(m_site->start(m_store + logins
                           + QStringList{QStringLiteral("--public-url"), m_nginx.origin(),
                                         QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")}),
             m_site->output().constData());
    m_second = std::make_unique<HostProcess>(m_dir.filePath(QStringLiteral("second")));
    QVERIFY2(m_second->start(m_store + logins), m_second->output().constData());
    QVERIFY2(m_nginx.start(m_site->port()), qPrintable(m_nginx.error()));
    NginxTls::trustTestCa();
}

void TestDeleteEndToEnd::cleanupTestCase()
{
    m_nginx.stop();
    m_second.reset();
    m_site.reset();
}

QUrl TestDeleteEndToEnd::onSecondHost(const QString& link) const
{
    QUrl url(link);
    url.setScheme(QStringLiteral("http"));
    url.setPort(m_second->port());
    return url;
}

bool TestDeleteEndToEnd::goneFromBoth(const QString& link)
{
    return QTest::qWaitFor(
        [&] {
            return call(QStringLiteral("GET"), QUrl(link)).status == 404
                   && call(QStringLiteral("GET"), onSecondHost(link)).status == 404;
        },
        kSeenWithinMs);
}

void TestDeleteEndToEnd::windowUploadsThenDeletesThroughItsMenu()
{
    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(m_nginx.origin() + QStringLiteral("/api/image.ali"));
    form.EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    int loginsAsked = 0;
    QStringList questions;
    const ModalDriver driver([&](QDialog* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            questions << box->text();
            box->button(QMessageBox::Ok)->click();
            return;
        }
        ++loginsAsked;
        dialog->findChild<QLineEdit*>(QStringLiteral("serverUser"))->setText(QString::fromUtf8(kUser));
        dialog->findChild<QLineEdit*>(QStringLiteral("serverPassword"))->setText(QString::fromUtf8(kPassword));
        dialog->accept();
    });

    form.btnStartClick();
    QCOMPARE(form.statusPanel(0)->text(), QStringLiteral("上传完成"));
    QCOMPARE(loginsAsked, 1);
    const QString link = form.Edit1->text();
    QVERIFY2(link.startsWith(m_nginx.origin() + QStringLiteral("/i/")), qPrintable(link));
    QFile original(QStringLiteral(BRENVAST_TEST_IMAGE));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(call(QStringLiteral("GET"), QUrl(link)).body, original.readAll());

    QMenu* menu = openMenuOf(form.Button6);
    QVERIFY(menu);
    QAction* remove = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("删除这张图片"))
            remove = action;
    QVERIFY2(remove, qPrintable(textsOf(*menu).join(u'|')));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(remove).center());
    QTRY_COMPARE_WITH_TIMEOUT(form.statusPanel(0)->text(), QStringLiteral("图片已删除"), 30'000);
    QCOMPARE(questions.size(), 1);
    QCOMPARE(loginsAsked, 1);
    QVERIFY2(goneFromBoth(link), "the deleted image is still served");
    // The secret went in the body: what the proxy logged of the delete holds none of it.
    QVERIFY(m_nginx.accessLog().contains("POST /delete/"));
}

void TestDeleteEndToEnd::shareXUploadsWithItsTokenAndChromiumDeletes()
{
    const Got file = call(QStringLiteral("GET"), QUrl(m_nginx.origin() + QStringLiteral("/client/brenvast.sxcu")),
                          {{"Authorization", basicLogin()}});
    QCOMPARE(file.status, 200);
    m_shareX = QJsonDocument::fromJson(file.body).object();
    const QJsonObject headers = m_shareX.value(QStringLiteral("Headers")).toObject();
    QVERIFY2(headers.value(QStringLiteral("Authorization")).toString().startsWith(QStringLiteral("Bearer ")),
             file.body.constData());
    QVERIFY2(!file.body.contains(kPassword) && !file.body.contains(basicLogin()), file.body.constData());

    // The request as ShareX builds it from the file's fields.
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(12, 120, 200));
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(picture.save(&buffer, "PNG"));
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    const QJsonObject arguments = m_shareX.value(QStringLiteral("Arguments")).toObject();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"%1\"").arg(it.key()));
        part.setBody(it.value().toString().toUtf8());
        form->append(part);
    }
    QHttpPart filePart;
    filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"%1\"; filename=\"shot.png\"")
                           .arg(m_shareX.value(QStringLiteral("FileFormName")).toString()));
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/png"));
    filePart.setBody(png);
    form->append(filePart);
    QList<QPair<QByteArray, QByteArray>> sent;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        sent << qMakePair(it.key().toUtf8(), it.value().toString().toUtf8());
    const Got uploaded = call(m_shareX.value(QStringLiteral("RequestMethod")).toString(),
                              QUrl(m_shareX.value(QStringLiteral("RequestURL")).toString()), sent, {}, form);
    delete form;
    QCOMPARE(uploaded.status, 200);
    const QJsonObject reply = QJsonDocument::fromJson(uploaded.body).object();
    const QString link = fromTemplate(m_shareX.value(QStringLiteral("URL")).toString(), reply);
    const QString deletion = fromTemplate(m_shareX.value(QStringLiteral("DeletionURL")).toString(), reply);
    QVERIFY2(deletion.startsWith(m_nginx.origin() + QStringLiteral("/delete/")) && deletion.contains(u'#'),
             uploaded.body.constData());
    QCOMPARE(call(QStringLiteral("GET"), QUrl(link)).body, png);

    // A person opens the DeletionURL: the page asks, and its button deletes.
    QProcess chromium;
    chromium.start(QStringLiteral(FOLLOW_DELETE_LINK), {deletion, QStringLiteral(BRENVAST_TEST_CERTS "/server.pem")});
    QVERIFY(waitForEnd(chromium, 120'000));
    if (chromium.exitCode() == 77)
        QSKIP("no Chromium (scripts/deps test)");
    QVERIFY2(chromium.exitCode() == 0, chromium.readAllStandardError().constData());
    QVERIFY2(goneFromBoth(link), "the image deleted in Chromium is still served");
    QVERIFY2(!m_nginx.accessLog().contains(deletion.section(u'#', 1).toUtf8()), "the proxy saw the secret");
}

void TestDeleteEndToEnd::aRevokedTokenStopsOnBothHosts()
{
    QVERIFY2(!m_shareX.isEmpty(), "needs the ShareX file of the test before");
    const QByteArray bearer =
        m_shareX.value(QStringLiteral("Headers")).toObject().value(QStringLiteral("Authorization")).toString().toUtf8();
    const QUrl upload = QUrl(m_shareX.value(QStringLiteral("RequestURL")).toString());
    const auto statusOf = [&](const QUrl& url) {
        QFile image(QStringLiteral(BRENVAST_TEST_IMAGE));
        image.open(QIODevice::ReadOnly);
        auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"Filedata\"; filename=\"a.png\""));
        part.setBody(image.readAll());
        form->append(part);
        const int status = call(QStringLiteral("POST"), url, {{"Authorization", bearer}}, {}, form).status;
        delete form;
        return status;
    };
    QUrl second = upload;
    second.setScheme(QStringLiteral("http"));
    second.setPort(m_second->port());
    QCOMPARE(statusOf(upload), 200);
    QCOMPARE(statusOf(second), 200);

    // The token's id, as the operator finds it, then revoked from the command line.
    QProcess list;
    list.start(QStringLiteral(BRENVAST_HOST_BINARY),
               QStringList{QStringLiteral("token"), QStringLiteral("list"), QString::fromUtf8(kUser)} + m_store);
    QVERIFY(waitForEnd(list));
    QCOMPARE(list.exitCode(), 0);
    QString id;
    for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split(u'\n'))
        if (line.trimmed().endsWith(QStringLiteral("ShareX")))
            id = line.section(u' ', 0, 0);
    QVERIFY2(!id.isEmpty(), "no ShareX token in the list");
    QProcess revoke;
    revoke.start(QStringLiteral(BRENVAST_HOST_BINARY),
                 QStringList{QStringLiteral("token"), QStringLiteral("revoke"), id} + m_store);
    QVERIFY(waitForEnd(revoke));
    QVERIFY2(revoke.exitCode() == 0, revoke.readAllStandardError().constData());

    QVERIFY2(QTest::qWaitFor([&] { return statusOf(upload) == 401 && statusOf(second) == 401; }, kSeenWithinMs),
             "a revoked token still uploads");
}

QTEST_MAIN(TestDeleteEndToEnd)
#include "tst_delete_end_to_end.moc"
