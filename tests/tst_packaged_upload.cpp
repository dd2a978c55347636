// The window's upload to a host that is not running yet: CheckPackages.sh passes the address of a socket that
// systemd-socket-activate holds for the packaged brenvast-host, and this first upload is what starts the host.
#include "Unit1.h"

#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

class TestPackagedUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theFirstUploadStartsTheHostAndSucceeds();
};

void TestPackagedUpload::theFirstUploadStartsTheHostAndSucceeds()
{
    const QString base = qEnvironmentVariable("BRENVAST_TEST_API_BASE");
    const QString image = qEnvironmentVariable("BRENVAST_TEST_IMAGE");
    if (base.isEmpty() || image.isEmpty())
        QSKIP("run by CheckPackages.sh, which sets BRENVAST_TEST_API_BASE and BRENVAST_TEST_IMAGE");

    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(base + QStringLiteral("/api/image.ali"));
    form.show();
    form.EditFileName->setText(image);

    form.btnStartClick();

    QCOMPARE(form.statusPanel(0)->text(), QStringLiteral("上传完成"));
    const QString link = form.Edit1->text();
    QVERIFY2(link.startsWith(base + QStringLiteral("/i/")), qPrintable(link));

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(link)));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30'000));
    QFile original(image);
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(reply->readAll(), original.readAll());
    reply->deleteLater();
}

QTEST_MAIN(TestPackagedUpload)
#include "tst_packaged_upload.moc"
