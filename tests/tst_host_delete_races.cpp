// Delete links when more goes on at once, against the real brenvast-host on both stores (Ceph's RADOS Gateway started
// for the run): uploads and deletes of the same bytes racing, on one host and on two sharing a bucket, the steps of a
// delete under way forced from outside as another host would leave them, a delete reaching the memory of every host
// on the bucket, and a delete while the store cannot answer.
#include "CephS3.h"
#include "DeleteLinks.h"
#include "HostProcess.h"
#include "ProcessEnd.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace deletelinks;

namespace {
const QString kLocal = QStringLiteral("local");
const QString kS3 = QStringLiteral("s3");
constexpr int kRaceRounds = 8;

QTestData& row(const QString& store, const char* name)
{
    return QTest::newRow(qPrintable(store + QStringLiteral(": ") + QString::fromUtf8(name))) << store;
}
} // namespace

class TestHostDeleteRaces : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void aDeleteUnderWayHoldsAnUploadOfTheSameBytes_data();
    void aDeleteUnderWayHoldsAnUploadOfTheSameBytes();
    void aClaimBeingMadeKeepsTheImage_data();
    void aClaimBeingMadeKeepsTheImage();
    void deletesRacingUploadsLoseNoClaimedImage_data();
    void deletesRacingUploadsLoseNoClaimedImage();
    void aDeleteReachesTheMemoryOfEveryHostOnTheBucket();
    void aDeleteWhileTheStoreCannotAnswerKeepsTheClaim_data();
    void aDeleteWhileTheStoreCannotAnswerKeepsTheClaim();

private:
    std::unique_ptr<HostProcess> startHost(const QString& store, const QStringList& extra = {});
    // A record beside the images, written, read as a list or removed as another host would.
    bool putRecord(const QString& store, const QString& key, const QByteArray& value);
    bool removeRecord(const QString& store, const QString& key);
    int countRecords(const QString& store, const QString& prefix);
    bool deleteImageBytes(const QString& store, const QString& name);
    QByteArray marker(qint64 madeAt) const { return "made " + QByteArray::number(madeAt) + "\nclaim elsewhere\n"; }

    std::unique_ptr<CephS3> m_ceph;
    QString m_cephMissing;
    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_data;
    QString m_prefix;
    int m_run = 0;
    int m_hosts = 0;
};

#define SKIP_WITHOUT_STORE(store)                                                                                      \
    if ((store) == kS3 && !m_ceph)                                                                                     \
    QSKIP(qPrintable(m_cephMissing + QStringLiteral(" is missing: apt-get install ceph-mon ceph-osd radosgw")))

void TestHostDeleteRaces::initTestCase()
{
    m_cephMissing = CephS3::missingTool();
    if (!m_cephMissing.isEmpty())
        return;
    m_ceph = std::make_unique<CephS3>();
    QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
}

void TestHostDeleteRaces::cleanupTestCase()
{
    m_ceph.reset();
}

void TestHostDeleteRaces::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_prefix = (m_ceph ? m_ceph->runPrefix() : QString()) + QStringLiteral("races-%1/").arg(++m_run);
}

void TestHostDeleteRaces::cleanup()
{
    m_network.clearConnectionCache();
    m_data.reset();
}

std::unique_ptr<HostProcess> TestHostDeleteRaces::startHost(const QString& store, const QStringList& extra)
{
    // One data folder for the local store; on S3 each host its own, for its temporary files.
    const QString folder =
        m_data->filePath(store == kLocal ? QStringLiteral("data") : QStringLiteral("host-%1").arg(++m_hosts));
    auto host = std::make_unique<HostProcess>(folder);
    if (!host->start((store == kS3 ? m_ceph->hostOptions(m_prefix) : QStringList()) + extra))
        return nullptr;
    return host;
}

bool TestHostDeleteRaces::putRecord(const QString& store, const QString& key, const QByteArray& value)
{
    if (store == kLocal) {
        const QString path = m_data->filePath(QStringLiteral("data/r/") + key);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
    }
    int status = 0;
    m_ceph->request(QStringLiteral("PUT"),
                    QStringLiteral("/%1/%2.records/%3").arg(m_ceph->bucket(), m_prefix.chopped(1), key), &status,
                    value);
    return status == 200;
}

bool TestHostDeleteRaces::removeRecord(const QString& store, const QString& key)
{
    if (store == kLocal)
        return QFile::remove(m_data->filePath(QStringLiteral("data/r/") + key));
    int status = 0;
    m_ceph->request(QStringLiteral("DELETE"),
                    QStringLiteral("/%1/%2.records/%3").arg(m_ceph->bucket(), m_prefix.chopped(1), key), &status);
    return status == 204;
}

int TestHostDeleteRaces::countRecords(const QString& store, const QString& prefix)
{
    if (store == kLocal)
        return int(QDir(m_data->filePath(QStringLiteral("data/r/") + prefix)).entryList(QDir::Files).size());
    int status = 0;
    const QByteArray prefixed = QUrl::toPercentEncoding(m_prefix.chopped(1) + QStringLiteral(".records/") + prefix);
    const QByteArray listed = m_ceph->request(
        QStringLiteral("GET"),
        QStringLiteral("/%1?list-type=2&prefix=%2").arg(m_ceph->bucket(), QString::fromLatin1(prefixed)), &status);
    return status == 200 ? int(listed.count("<Key>")) : -1;
}

bool TestHostDeleteRaces::deleteImageBytes(const QString& store, const QString& name)
{
    if (store == kLocal)
        return QFile::remove(m_data->filePath(QStringLiteral("data/i/") + name));
    int status = 0;
    m_ceph->request(QStringLiteral("DELETE"), QStringLiteral("/%1/%2%3").arg(m_ceph->bucket(), m_prefix, name),
                    &status);
    return status == 204;
}

void TestHostDeleteRaces::aDeleteUnderWayHoldsAnUploadOfTheSameBytes_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("stale"); // the marker was left long ago by a host that stopped
    for (const QString& store : {kLocal, kS3}) {
        row(store, "a delete under way takes the bytes, then ends") << false;
        row(store, "a marker left by a host that stopped holds nothing") << true;
    }
}

// Another host's delete of the last claim has put its marker and listed the image's claims before this upload's claim
// was written; it takes the bytes and ends. The upload must not answer before, or its image would be gone.
void TestHostDeleteRaces::aDeleteUnderWayHoldsAnUploadOfTheSameBytes()
{
    QFETCH(QString, store);
    QFETCH(bool, stale);
    SKIP_WITHOUT_STORE(store);
    const auto host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("held by a delete under way");
    const QString id = idOf(bytes);
    const Reply first = upload(m_network, host->base(), bytes);
    QCOMPARE(first.status, 200);
    const QString markerKey = QStringLiteral("images/%1/deleting").arg(id);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(putRecord(store, markerKey, marker(stale ? now - 3600 : now)));

    QNetworkReply* second = startUpload(m_network, host->base() + QStringLiteral("/api/image.ali"), fileForm(bytes));
    if (stale) {
        const Reply stored = finish(second);
        QCOMPARE(stored.status, 200);
        QCOMPARE(countRecords(store, QStringLiteral("images/%1/").arg(id)), 2); // the stale marker is gone
        QCOMPARE(get(m_network, stored.link()).body, bytes);
        return;
    }
    // Its claim is written; then the delete under way takes the bytes and ends.
    QTRY_COMPARE_WITH_TIMEOUT(countRecords(store, QStringLiteral("images/%1/").arg(id)), 3, 10'000);
    QVERIFY(deleteImageBytes(store, first.name()));
    QVERIFY(removeRecord(store, markerKey));
    const Reply stored = finish(second);
    QCOMPARE(stored.status, 200);
    QCOMPARE(get(m_network, stored.link()).body, bytes);

    QCOMPARE(deleteBy(m_network, first).status, 200);
    QCOMPARE(get(m_network, stored.link()).body, bytes);
    QCOMPARE(deleteBy(m_network, stored).status, 200);
    QCOMPARE(get(m_network, stored.link()).status, 404);
}

void TestHostDeleteRaces::aClaimBeingMadeKeepsTheImage_data()
{
    QTest::addColumn<QString>("store");
    for (const QString& store : {kLocal, kS3})
        row(store, "another host's upload has written its claim");
}

// An upload on another host has written its claim and not yet stored its bytes (they are here already): a delete of
// the image's other claim leaves the image for it.
void TestHostDeleteRaces::aClaimBeingMadeKeepsTheImage()
{
    QFETCH(QString, store);
    SKIP_WITHOUT_STORE(store);
    const auto host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("a claim on its way");
    const Reply first = upload(m_network, host->base(), bytes);
    QCOMPARE(first.status, 200);
    const QString pending = QStringLiteral("images/%1/AAAAAAAAAAAAAAAAAAAAAA").arg(idOf(bytes));
    QVERIFY(putRecord(store, pending, {}));

    QCOMPARE(deleteBy(m_network, first).status, 200);
    QCOMPARE(get(m_network, first.link()).body, bytes);

    QVERIFY(removeRecord(store, pending));
    const Reply last = upload(m_network, host->base(), bytes);
    QCOMPARE(deleteBy(m_network, last).status, 200);
    QCOMPARE(get(m_network, last.link()).status, 404);
}

void TestHostDeleteRaces::deletesRacingUploadsLoseNoClaimedImage_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("twoHosts"); // the delete goes to one host, the upload to another on the same bucket
    row(kLocal, "one host") << false;
    row(kS3, "one host") << false;
    row(kS3, "two hosts on one bucket") << true;
}

void TestHostDeleteRaces::deletesRacingUploadsLoseNoClaimedImage()
{
    QFETCH(QString, store);
    QFETCH(bool, twoHosts);
    SKIP_WITHOUT_STORE(store);
    const auto host = startHost(store);
    QVERIFY(host);
    std::unique_ptr<HostProcess> other;
    if (twoHosts) {
        other = startHost(store, {QStringLiteral("--public-url"), host->base()});
        QVERIFY(other);
    }
    const QString uploadBase = other ? other->base() : host->base();
    for (int round = 0; round < kRaceRounds; ++round) {
        const QByteArray bytes = png("raced, round " + QByteArray::number(round));
        const Reply first = upload(m_network, host->base(), bytes);
        QCOMPARE(first.status, 200);
        QNetworkReply* deleting = startDelete(m_network, first.deleteAddress(), "secret=" + first.secret().toLatin1());
        QNetworkReply* uploading =
            startUpload(m_network, uploadBase + QStringLiteral("/api/image.ali"), fileForm(bytes));
        const Reply deleted = finish(deleting);
        const Reply second = finish(uploading);
        QCOMPARE(deleted.status, 200);
        QCOMPARE(second.status, 200);
        // The second claim is alive: its image must be there, on either host.
        QCOMPARE(get(m_network, first.link()).body, bytes);
        QCOMPARE(get(m_network, uploadBase + QStringLiteral("/i/") + second.name()).body, bytes);
        QCOMPARE(deleteBy(m_network, second).status, 200);
        QCOMPARE(get(m_network, first.link()).status, 404);
    }
}

void TestHostDeleteRaces::aDeleteReachesTheMemoryOfEveryHostOnTheBucket()
{
    SKIP_WITHOUT_STORE(kS3);
    const auto a = startHost(kS3);
    QVERIFY(a);
    const auto b = startHost(kS3, {QStringLiteral("--public-url"), a->base()});
    QVERIFY(b);
    const QByteArray bytes = png("held in memory by a second host");
    const Reply stored = upload(m_network, a->base(), bytes);
    QCOMPARE(stored.status, 200);
    const QString throughB = b->base() + QStringLiteral("/i/") + stored.name();
    // Read twice through each, so that both hold it in memory.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(get(m_network, stored.link()).body, bytes);
        QCOMPARE(get(m_network, throughB).body, bytes);
    }

    QCOMPARE(deleteBy(m_network, stored).status, 200);
    QCOMPARE(get(m_network, stored.link()).status, 404);
    // Within the seconds a takedown takes, the other host has let go of its copy.
    QTRY_COMPARE_WITH_TIMEOUT(get(m_network, throughB).status, 404, 5'000);

    // Uploaded again through the other host, it is served again by both.
    const Reply back = upload(m_network, b->base(), bytes);
    QCOMPARE(back.status, 200);
    QCOMPARE(get(m_network, throughB).body, bytes);
    QCOMPARE(get(m_network, stored.link()).body, bytes);
}

void TestHostDeleteRaces::aDeleteWhileTheStoreCannotAnswerKeepsTheClaim_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<int>("refusal");
    row(kLocal, "records that cannot be written") << 500;
    row(kS3, "the gateway stopped") << 503;
}

void TestHostDeleteRaces::aDeleteWhileTheStoreCannotAnswerKeepsTheClaim()
{
    QFETCH(QString, store);
    QFETCH(int, refusal);
    SKIP_WITHOUT_STORE(store);
    const auto host = startHost(store);
    QVERIFY(host);
    const QByteArray bytes = png("deleted once the store is back");
    const Reply stored = upload(m_network, host->base(), bytes);
    QCOMPARE(stored.status, 200);
    const QString folder = m_data->filePath(QStringLiteral("data/r/images/") + idOf(bytes));
    if (store == kLocal) {
        QProcess chattr;
        chattr.start(QStringLiteral("chattr"), {QStringLiteral("+i"), folder});
        if (!waitForEnd(chattr, 10'000) || chattr.exitCode() != 0)
            QSKIP("chattr +i is not allowed here");
    } else {
        QVERIFY(m_ceph->stopGateway());
    }
    auto restore = qScopeGuard([&] {
        if (store == kLocal) {
            QProcess chattr;
            chattr.start(QStringLiteral("chattr"), {QStringLiteral("-i"), folder});
            waitForEnd(chattr, 10'000);
        } else {
            m_ceph->startGateway();
        }
    });

    const Reply refused = deleteBy(m_network, stored);
    QCOMPARE(refused.status, refusal);
    if (refusal == 503)
        QVERIFY(refused.headers.contains("retry-after"));
    restore.dismiss();
    if (store == kLocal) {
        QProcess chattr;
        chattr.start(QStringLiteral("chattr"), {QStringLiteral("-i"), folder});
        QVERIFY(waitForEnd(chattr, 10'000));
    } else {
        QVERIFY(m_ceph->startGateway());
    }
    // Kept: once the store answers again, the same link deletes.
    // Until the host has heard that the gateway is back (a 503 changes nothing): a delete is not tried twice.
    int status = 0;
    for (int attempt = 0; attempt < 150 && (status = deleteBy(m_network, stored).status) == 503; ++attempt)
        QTest::qWait(200);
    QCOMPARE(status, 200);
    QCOMPARE(get(m_network, stored.link()).status, 404);
}

QTEST_MAIN(TestHostDeleteRaces)
#include "tst_host_delete_races.moc"
