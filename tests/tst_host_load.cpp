// brenvast-host under load, faults and attack: many clients at once, slow clients, crashes mid-load, a full disk,
// fetches aimed at this machine, paths that try to leave the store and bodies that lie. Every loop is bounded in
// count and time, and everything stays on loopback.
#include "HostProcess.h"
#include "ImageSamples.h"
#include "LoopbackServer.h"
#include "SlowReader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>

#include <deque>
#include <map>
#include <set>

namespace {
constexpr char kBoundary[] = "LoadTestBoundary7MA4YWxkTrZu0gW";
// How much of a refused upload's body the host reads before it cuts the connection.
constexpr qsizetype kUploadDrainLimit = 64 * 1024 * 1024;
const QStringList kEndpoints{QStringLiteral("/api/image.ali"), QStringLiteral("/api/image.jd"),
                             QStringLiteral("/api/image.sogou")};

// A PNG of this many bytes (57 at least) whose image data are random: chunks that the metadata filter can follow.
QByteArray pngOf(qsizetype size, quint32 seed)
{
    QByteArray data(size - 57, '\0');
    QRandomGenerator random(seed);
    for (qsizetype i = 0; i + 4 <= data.size(); i += 4) {
        const quint32 value = random.generate();
        memcpy(data.data() + i, &value, 4);
    }
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", QByteArray("\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 13))
           + pngChunk("IDAT", data) + pngChunk("IEND", {});
}

QByteArray formOf(const QByteArray& content)
{
    const QByteArray boundary(kBoundary);
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"load.png\"\r\n"
           + "Content-Type: image/png\r\n\r\n" + content + "\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nmultipart\r\n--" + boundary + "--\r\n";
}

QByteArray formContentType()
{
    return QByteArray("multipart/form-data; boundary=") + kBoundary;
}

// The name the store must give these bytes: 128 bits of SHA-256, base64url.
QString expectedName(const QByteArray& content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256)
                                   .left(16)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
           + QStringLiteral(".png");
}

// One raw HTTP exchange on a socket of its own, for requests that a real client would not send. Returns the status
// (0 when the connection closed without an answer) and what followed.
int rawStatus(quint16 port, const QByteArray& request, QByteArray* reply = nullptr, int waitMs = 10'000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5'000))
        return -1;
    socket.write(request);
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
        },
        waitMs);
    got += socket.readAll();
    if (reply)
        *reply = got;
    return got.startsWith("HTTP/1.") ? got.mid(9, 3).toInt() : 0;
}
// Sends a request and reads until the host closes the connection (or waitMs pass): the status (0 for none) and
// whether the host closed.
std::pair<int, bool> exchangeToClose(quint16 port, const QByteArray& request, int waitMs = 10'000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5'000))
        return {-1, false};
    socket.write(request);
    QByteArray got;
    const bool closed = QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return socket.state() != QAbstractSocket::ConnectedState;
        },
        waitMs);
    got += socket.readAll();
    return {got.startsWith("HTTP/1.") ? got.mid(9, 3).toInt() : 0, closed};
}
// The status of one request sent from this loopback address (0 when the connection closed or nothing came in time,
// -1 when the address cannot be used here).
int statusFrom(const char* address, quint16 port, const QByteArray& request, int waitMs)
{
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(QString::fromLatin1(address))))
        return -1;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(waitMs))
        return 0;
    socket.write(request);
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.contains("\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        },
        waitMs);
    return got.startsWith("HTTP/1.") ? got.mid(9, 3).toInt() : 0;
}

// The count of connections the host cut off, from its metrics; -1 when they cannot be read.
int connectionsCut(const QByteArray& metrics)
{
    const QRegularExpression cut(QStringLiteral("brenvast_connections_cut_total (\\d+)"));
    const auto match = cut.match(QString::fromLatin1(metrics));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// An upload sent by the test itself at a set pace, with one pause partway if asked: a slow or unsteady uplink. Its
// status is 0 until an answer comes, and stays 0 when the host cuts it off.
class PacedUpload {
public:
    PacedUpload(quint16 port, const QByteArray& content, qint64 bytesPerSecond, qsizetype pauseAt, int pauseMs)
        : m_body(formOf(content))
        , m_bytesPerSecond(bytesPerSecond)
        , m_pauseAt(pauseAt)
        , m_pauseMs(pauseMs)
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, [this] {
            m_socket.write("POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formContentType()
                           + "\r\nContent-Length: " + QByteArray::number(m_body.size())
                           + "\r\nConnection: close\r\n\r\n");
            m_connected = true;
            m_leg.start();
            m_took.start();
        });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] {
            m_reply += m_socket.readAll();
            ended();
        });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] { ended(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // Sends what is due by now.
    void tick()
    {
        if (!m_connected || m_socket.state() != QAbstractSocket::ConnectedState || m_sent == m_body.size())
            return;
        if (m_pausedSince.isValid()) {
            if (m_pausedSince.elapsed() < m_pauseMs)
                return;
            m_pausedSince.invalidate();
            m_legFrom = m_sent;
            m_leg.restart();
        }
        qsizetype due = std::min<qsizetype>(m_body.size(), m_legFrom + m_bytesPerSecond * m_leg.elapsed() / 1000);
        if (!m_paused && m_pauseAt > 0)
            due = std::min(due, m_pauseAt);
        if (due > m_sent) {
            m_socket.write(m_body.constData() + m_sent, due - m_sent);
            m_sent = due;
        }
        if (!m_paused && m_sent == m_pauseAt) {
            m_paused = true;
            m_pausedSince.start();
        }
    }
    bool done() const
    {
        return m_reply.contains("\r\n")
               || (m_socket.state() == QAbstractSocket::UnconnectedState
                   && (m_connected || m_socket.error() != QAbstractSocket::UnknownSocketError));
    }
    int status() const { return m_reply.startsWith("HTTP/1.") ? m_reply.mid(9, 3).toInt() : 0; }
    QByteArray reply() const { return m_reply; }
    qsizetype sent() const { return m_sent; }
    qint64 tookMs() const { return m_tookMs; }

private:
    void ended()
    {
        if (m_tookMs < 0 && done())
            m_tookMs = m_took.elapsed();
    }

    QTcpSocket m_socket;
    const QByteArray m_body;
    const qint64 m_bytesPerSecond;
    const qsizetype m_pauseAt; // 0 for none
    const int m_pauseMs;
    bool m_connected = false;
    bool m_paused = false;
    qsizetype m_sent = 0;
    qsizetype m_legFrom = 0; // where the pace was last set from, and when
    QElapsedTimer m_leg;
    QElapsedTimer m_pausedSince;
    QElapsedTimer m_took;
    qint64 m_tookMs = -1;
    QByteArray m_reply;
};
} // namespace

class TestHostLoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loadHeld();
    void slowClientsDoNotStarveOthers();
    void killedMidLoadLosesNothingAcknowledged();
    void fullDiskGives507AndRecovers();
    void fetchesAimedAtThisMachineAreRefused_data();
    void fetchesAimedAtThisMachineAreRefused();
    void pathsThatTryToLeaveTheStore();
    void bodiesThatLie();
    void polyglotIsServedOnlyAsItsImageType();
    void tricklersFromManyAddressesCannotHoldEverySlot();
    void slowHoldersOfEverySlotLetAnotherClientIn_data();
    void slowHoldersOfEverySlotLetAnotherClientIn();
    void slowUploadsGoThroughAmongIdleConnections();
    void bodiesThatNoOneReadsAreCapped();
    void refusedUploadsAreNotReadForLong();
    void aRefusalReachesAClientThatSendsAtAFairRate();
    void keptAliveConnectionsLastTheIdleTimeout();
    void aSlowReaderGetsTheWholeImage();
    void ambiguousFramingIsRefusedAndClosed_data();
    void ambiguousFramingIsRefusedAndClosed();
    void answersAreSentWhenTheLogSaysSo();

private:
    struct Job {
        int content;
        QString endpoint;
    };
    // Runs the jobs with this many clients at once; returns the link of each content that got a 200, and counts the
    // other outcomes.
    std::map<int, QString> runUploads(std::deque<Job> jobs, int clients, const std::function<void(int)>& progress,
                                      int* failures);
    QStringList stored(const QString& folder = QStringLiteral("i")) const
    {
        return QDir(m_data->filePath(folder)).entryList(QDir::Files | QDir::Hidden);
    }
    QByteArray get(const QString& url);

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<HostProcess> m_host;
    QList<QByteArray> m_contents;
};

void TestHostLoad::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_host = std::make_unique<HostProcess>(m_data->path());
}

void TestHostLoad::cleanup()
{
    m_host.reset();
    m_data.reset();
    m_contents.clear();
}

QByteArray TestHostLoad::get(const QString& url)
{
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(url)));
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        return {};
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? reply->readAll() : QByteArray();
}

std::map<int, QString> TestHostLoad::runUploads(std::deque<Job> jobs, int clients,
                                                const std::function<void(int)>& progress, int* failures)
{
    std::map<int, QString> links;
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    int running = 0;
    int finished = 0;
    std::function<void(QNetworkAccessManager*)> next = [&](QNetworkAccessManager* network) {
        if (jobs.empty())
            return;
        const Job job = jobs.front();
        jobs.pop_front();
        ++running;
        QNetworkRequest request(QUrl(m_host->base() + job.endpoint));
        request.setRawHeader("Content-Type", formContentType());
        QNetworkReply* reply = network->post(request, formOf(m_contents.at(job.content)));
        QObject::connect(reply, &QNetworkReply::finished, network, [&, reply, job, network] {
            reply->deleteLater();
            --running;
            ++finished;
            const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
                const QString link = answer.value(QStringLiteral("imgurl")).toString();
                if (links.count(job.content) && links[job.content] != link)
                    links[job.content] = QStringLiteral("two links for one content");
                else
                    links[job.content] = link;
            } else {
                ++*failures;
            }
            if (progress)
                progress(finished);
            next(network);
        });
    };
    for (int i = 0; i < clients; ++i) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        next(managers.back().get());
    }
    (void)QTest::qWaitFor([&] { return running == 0 && jobs.empty(); }, 600'000);
    return links;
}

void TestHostLoad::loadHeld()
{
    QVERIFY(m_host->start());
    constexpr int kDistinct = 400;
    constexpr int kUploads = 2000;
    constexpr int kClients = 32;
    for (int i = 0; i < kDistinct; ++i) {
        // Mostly small, now and then large: 10 KB to 5 MB.
        const qsizetype size = i % 40 == 0 ? 5'000'000 : i % 8 == 0 ? 500'000 : 10'000 + (i * 977) % 90'000;
        m_contents << pngOf(size, quint32(i));
    }
    const qint64 idle = m_host->kilobytes("VmRSS:");
    std::deque<Job> jobs;
    for (int i = 0; i < kUploads; ++i)
        jobs.push_back({int(QRandomGenerator::global()->bounded(kDistinct)), kEndpoints.at(i % 3)});
    std::set<int> used;
    for (const Job& job : jobs)
        used.insert(job.content);

    int failures = 0;
    const auto links = runUploads(jobs, kClients, {}, &failures);

    QCOMPARE(failures, 0);
    QCOMPARE(int(links.size()), int(used.size()));
    QStringList expected;
    for (const auto& [content, link] : links) {
        const QString name = expectedName(m_contents.at(content));
        QCOMPARE(link, m_host->base() + QStringLiteral("/i/") + name);
        QVERIFY(get(link) == m_contents.at(content));
        expected << name;
    }
    expected.sort();
    QStringList files = stored();
    files.sort();
    QCOMPARE(files, expected); // one file per distinct content, named by its hash
    QCOMPARE(stored(QStringLiteral(".incoming")), QStringList());
    // Memory does not follow the images: 32 uploads of up to 5 MB at once.
    const qint64 growth = m_host->kilobytes("VmHWM:") - idle;
    qInfo("host peak RSS: idle %lld kB + %lld kB under load", idle, growth);
    QVERIFY2(growth < 48 * 1024, qPrintable(QString::number(growth)));
}

void TestHostLoad::slowClientsDoNotStarveOthers()
{
    QVERIFY(m_host->start({QStringLiteral("--idle-timeout"), QStringLiteral("2")}));
    constexpr int kSlow = 500;
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    int closedByHost = 0;
    for (int i = 0; i < kSlow; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [&] { ++closedByHost; });
        if (!socket->bind(QHostAddress(QStringLiteral("127.0.0.2"))))
            QSKIP("cannot send from 127.0.0.2 here");
        socket->connectToHost(QHostAddress::LocalHost, m_host->port());
        slow.push_back(std::move(socket));
    }
    (void)QTest::qWaitFor(
        [&] {
            return std::all_of(slow.begin(), slow.end(),
                               [](const auto& s) { return s->state() != QAbstractSocket::ConnectingState; });
        },
        10'000);
    for (int i = 0; i < kSlow; ++i) {
        if (i % 2)
            slow[i]->write("POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formContentType()
                           + "\r\nContent-Length: 1000000\r\n\r\n" + formOf("\x89PNG").left(200));
        else
            slow[i]->write("P");
    }
    QTimer drip; // a header byte now and then from the first kind
    connect(&drip, &QTimer::timeout, this, [&] {
        for (int i = 0; i < kSlow; i += 2)
            if (slow[i]->state() == QAbstractSocket::ConnectedState)
                slow[i]->write("O");
    });
    drip.start(500);

    m_contents << pngOf(300'000, 1);
    int failures = 0;
    const auto links = runUploads({{0, kEndpoints.at(0)}}, 1, {}, &failures);
    QCOMPARE(failures, 0);
    QCOMPARE(int(links.size()), 1);

    // Beyond the per-address limit they are turned away at once; the stalled bodies go at the idle time-out.
    QTRY_VERIFY_WITH_TIMEOUT(closedByHost >= kSlow - 64, 20'000);
    drip.stop();
}

void TestHostLoad::killedMidLoadLosesNothingAcknowledged()
{
    QVERIFY(m_host->start());
    const quint16 port = m_host->port();
    constexpr int kDistinct = 240;
    for (int i = 0; i < kDistinct; ++i)
        m_contents << pngOf(100'000 + (i % 10) * 90'000, quint32(1000 + i));
    std::deque<Job> jobs;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kDistinct; ++i)
            jobs.push_back({i, kEndpoints.at(i % 3)});

    int crashes = 0;
    constexpr int kCrashes = 3;
    int failures = 0;
    const auto links = runUploads(
        jobs, 8,
        [&](int finished) {
            if (crashes < kCrashes && finished >= (crashes + 1) * 100) {
                ++crashes;
                m_host->crash();
                QVERIFY(m_host->start({}, port));
            }
        },
        &failures);

    QCOMPARE(crashes, kCrashes);
    QVERIFY(!links.empty());
    m_host->crash();
    QVERIFY(m_host->start({}, port)); // what a crash left in tmp goes at start
    QCOMPARE(stored(QStringLiteral(".incoming")), QStringList());
    for (const QString& name : stored()) {
        QFile file(m_data->filePath(QStringLiteral("i/") + name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(expectedName(file.readAll()), name); // nothing partial under a final name
    }
    for (const auto& [content, link] : links)
        QVERIFY2(get(link) == m_contents.at(content), qPrintable(link)); // every 200 still stands
}

void TestHostLoad::fullDiskGives507AndRecovers()
{
    const QString mountPoint = m_data->path();
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=3m"), QStringLiteral("tmpfs"), mountPoint})
        != 0)
        QSKIP("mounting a small tmpfs is not allowed here");
    const auto unmount = qScopeGuard([&] {
        m_host.reset();
        QProcess::execute(QStringLiteral("umount"), {mountPoint});
    });
    QVERIFY(m_host->start());
    for (int i = 0; i < 6; ++i)
        m_contents << pngOf(900'000, quint32(5000 + i));

    int failures = 0;
    std::deque<Job> jobs;
    for (int i = 0; i < 6; ++i)
        jobs.push_back({i, kEndpoints.at(0)});
    QNetworkAccessManager network;
    QList<int> statuses;
    for (int i = 0; i < 6; ++i) {
        QNetworkRequest request(QUrl(m_host->base() + kEndpoints.at(0)));
        request.setRawHeader("Content-Type", formContentType());
        QNetworkReply* reply = network.post(request, formOf(m_contents.at(i)));
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || done.wait(30'000));
        statuses << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    QVERIFY2(statuses.contains(507) && statuses.constFirst() == 200, qPrintable(QString::number(statuses.last())));
    QCOMPARE(stored(QStringLiteral(".incoming")), QStringList());
    for (const QString& name : stored()) {
        QFile file(m_data->filePath(QStringLiteral("i/") + name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(expectedName(file.readAll()), name);
    }

    // Space freed: serving and taking images again.
    const QStringList before = stored();
    for (const QString& name : before.mid(1))
        QFile::remove(m_data->filePath(QStringLiteral("i/") + name));
    QVERIFY(!get(m_host->base() + QStringLiteral("/i/") + before.constFirst()).isEmpty());
    const auto links = runUploads({{5, kEndpoints.at(1)}}, 1, {}, &failures);
    QCOMPARE(failures, 0);
    QCOMPARE(int(links.size()), 1);
}

void TestHostLoad::fetchesAimedAtThisMachineAreRefused_data()
{
    QTest::addColumn<QString>("address"); // PORT stands for the listening fixture's port
    for (const char* address :
         {"http://localhost:PORT/a.png", "http://127.1:PORT/a.png", "http://0x7f000001:PORT/a.png",
          "http://2130706433:PORT/a.png", "http://[::1]:PORT/a.png", "http://[::ffff:127.0.0.1]:PORT/a.png",
          "http://0.0.0.0:PORT/a.png", "http://10.0.0.1:PORT/a.png", "http://169.254.169.254:PORT/a.png",
          "http://[fd00::1]:PORT/a.png", "file:///etc/passwd", "gopher://127.0.0.1:PORT/_x", "dict://127.0.0.1:PORT/x",
          "ftp://127.0.0.1:PORT/a.png"})
        QTest::newRow(address) << QString::fromLatin1(address);
}

void TestHostLoad::fetchesAimedAtThisMachineAreRefused()
{
    QFETCH(QString, address);
    QVERIFY(m_host->start({QStringLiteral("--test-allow-fetch-from"), QStringLiteral("127.0.0.2/32")}));
    LoopbackServer target;
    const quint16 port = quint16(target.url({}).port());
    LoopbackServer targetV6(std::make_unique<QTcpServer>(), QHostAddress::LocalHostIPv6, port);
    LoopbackServer allowed(std::make_unique<QTcpServer>(), QHostAddress(QStringLiteral("127.0.0.2")));
    address.replace(QStringLiteral("PORT"), QString::number(port));

    const auto send = [&](const QString& imgurl) {
        const QByteArray boundary(kBoundary);
        const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"imgurl\"\r\n\r\n"
                                + imgurl.toUtf8() + "\r\n--" + boundary
                                + "\r\nContent-Disposition: form-data; name=\"Filedata\"\r\n\r\nFiledata\r\n--"
                                + boundary + "--\r\n";
        QByteArray reply;
        const int status = rawStatus(
            m_host->port(),
            "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + formContentType()
                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
            &reply, 30'000);
        return std::pair{status, reply};
    };

    const auto [direct, reply] = send(address);
    QVERIFY2(direct == 422, reply.constData());

    if (address.startsWith(QStringLiteral("http"))) {
        allowed.enqueue(CannedReply::http(302, {}, "Location: " + address.toUtf8() + "\r\n"));
        const auto [redirected, redirectReply] = send(allowed.url(QStringLiteral("/a.png")).toString());
        QVERIFY2(redirected == 422, redirectReply.constData());
        QCOMPARE(allowed.requests().size(), 1);
    }
    QTest::qWait(50);
    QCOMPARE(target.connections() + targetV6.connections(), 0); // nothing ever reached this machine's server
    QCOMPARE(stored(QStringLiteral(".incoming")), QStringList());
}

void TestHostLoad::pathsThatTryToLeaveTheStore()
{
    QVERIFY(m_host->start());
    // Bytes outside the store that a way out would hand back.
    const QByteArray secret = pngOf(500, 77);
    for (const QString& path : {m_data->filePath(QStringLiteral("secret.png")),
                                m_data->filePath(QStringLiteral(".incoming/AAAAAAAAAAAAAAAAAAAAAA.png"))}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(secret);
    }
    const QByteArray id(22, 'A');
    const QList<QByteArray> paths{
        "/i/../secret.png",
        "/i/%2e%2e/secret.png",
        "/i/..%2fsecret.png",
        "/i/%2e%2e%2fsecret.png",
        "/i/..%2f.incoming%2f" + id + ".png",
        "/i/../.incoming/" + id + ".png",
        "/i/" + id + "%00.png",
        "/i/" + id + ".png%00",
        "/i/" + QByteArray(21, 'A') + "!.png",
        "/i/" + QByteArray(21, 'A') + "/.png",
        "/i/" + id + ".svg",
        "/i/" + id + ".PNG",
        "/i/" + QByteArray(4000, 'A') + ".png",
        "/i/%41%41.png",
        "/./i/../secret.png",
        "//secret.png",
    };
    for (const QByteArray& path : paths) {
        QByteArray reply;
        const int status = rawStatus(
            m_host->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &reply);
        // 404 from the routes; the server itself may turn a malformed request away first.
        QVERIFY2(status == 404 || status == 400 || status == 414, path.left(80) + ": " + reply.left(80));
        QVERIFY(!reply.contains(secret.mid(8, 64)));
    }
}

void TestHostLoad::bodiesThatLie()
{
    QVERIFY(m_host->start({QStringLiteral("--idle-timeout"), QStringLiteral("2"), QStringLiteral("--max-size"),
                           QStringLiteral("1000000")}));
    const qint64 idle = m_host->kilobytes("VmRSS:");
    const QByteArray head = "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                            + formContentType() + "\r\n";
    const QByteArray boundary(kBoundary);
    const QByteArray filePart =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n\r\n";

    // Announced too large: answered before a byte of the body is sent.
    QCOMPARE(rawStatus(m_host->port(), head + "Content-Length: 1000000000000\r\n\r\n"), 413);

    // Longer than announced: the announced part is the request; the rest is not taken as a second one.
    const QByteArray form = formOf(pngOf(2000, 3));
    QByteArray reply;
    QCOMPARE(rawStatus(m_host->port(),
                       head + "Content-Length: " + QByteArray::number(form.size()) + "\r\n\r\n" + form
                           + "GET /i/x HTTP/1.1\r\n\r\n" + QByteArray(100'000, 'z'),
                       &reply),
             200);

    // Shorter than announced, and a file part that never ends: the idle time-out closes them, nothing stays.
    QCOMPARE(rawStatus(m_host->port(), head + "Content-Length: 900000\r\n\r\n" + filePart + "\x89PNG", nullptr, 15'000),
             0);
    const QByteArray endless = filePart + "\x89PNG" + QByteArray(500'000, 'e');
    const int endlessStatus = rawStatus(m_host->port(), head + "Content-Length: " + QByteArray::number(endless.size())
                                                            + "\r\n\r\n" + endless);
    QCOMPARE(endlessStatus, 400);

    // Tiny fields by the ten thousand (a million would be over the size limit, and refused before the body), and one
    // huge field name.
    QByteArray fields;
    while (fields.size() < 900'000)
        fields += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
    fields += "--" + boundary + "--\r\n";
    QCOMPARE(
        rawStatus(m_host->port(), head + "Content-Length: " + QByteArray::number(fields.size()) + "\r\n\r\n" + fields),
        400);
    const QByteArray hugeName = "--" + boundary + "\r\nContent-Disposition: form-data; name=\""
                                + QByteArray(300'000, 'n') + "\"\r\n\r\nx\r\n--" + boundary + "--\r\n";
    const int hugeNameStatus = rawStatus(m_host->port(), head + "Content-Length: " + QByteArray::number(hugeName.size())
                                                             + "\r\n\r\n" + hugeName);
    QVERIFY2(hugeNameStatus == 400 || hugeNameStatus == 413, QByteArray::number(hugeNameStatus));

    QTRY_COMPARE_WITH_TIMEOUT(stored(QStringLiteral(".incoming")), QStringList(), 10'000);
    const qint64 growth = m_host->kilobytes("VmHWM:") - idle;
    QVERIFY2(growth < 32 * 1024, qPrintable(QString::number(growth)));
}

void TestHostLoad::polyglotIsServedOnlyAsItsImageType()
{
    QVERIFY(m_host->start());
    // The page is the image's data, where a sniffing browser finds it and the metadata filter leaves it.
    const QByteArray page("<html><script>alert(1)</script></html>");
    const QByteArray polyglot = QByteArray("GIF89a\x01\x00\x01\x00\0\0\0\x2C\0\0\0\0\x01\0\x01\0\0\x02", 24)
                                + char(page.size()) + page + QByteArray("\0\x3B", 2);
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(m_host->base() + kEndpoints.at(2)));
    request.setRawHeader("Content-Type", formContentType());
    QNetworkReply* reply = network.post(request, formOf(polyglot));
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(done.wait(30'000));
    const QString link = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("imgurl")).toString();
    QVERIFY(link.endsWith(QStringLiteral(".gif")));

    QNetworkReply* served = network.get(QNetworkRequest(QUrl(link)));
    QSignalSpy got(served, &QNetworkReply::finished);
    QVERIFY(got.wait(30'000));
    QCOMPARE(served->rawHeader("Content-Type"), QByteArray("image/gif"));
    QCOMPARE(served->rawHeader("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(served->rawHeader("Content-Security-Policy"), QByteArray("default-src 'none'"));
    QVERIFY(served->readAll() == polyglot);
}

void TestHostLoad::tricklersFromManyAddressesCannotHoldEverySlot()
{
    QVERIFY(m_host->start({QStringLiteral("--request-timeout"), QStringLiteral("2")}));
    // As many as the host takes at once, each from one of four addresses, up to its per-address limit.
    constexpr int kPerAddress = 64;
    std::vector<std::unique_ptr<QTcpSocket>> tricklers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < kPerAddress; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            if (!socket->bind(QHostAddress(QString::fromLatin1(from))))
                QSKIP("cannot send from 127.0.0.2 to .5 here");
            socket->connectToHost(QHostAddress::LocalHost, m_host->port());
            tricklers.push_back(std::move(socket));
        }
    }
    const auto connected = [&] {
        return std::count_if(tricklers.begin(), tricklers.end(),
                             [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    QVERIFY(QTest::qWaitFor([&] { return connected() == qsizetype(tricklers.size()); }, 10'000));
    for (auto& socket : tricklers)
        socket->write("GET / HTTP/1.1\r\nX-Slow: ");
    QTimer drip; // one header byte each, twice a second: never idle, never done
    connect(&drip, &QTimer::timeout, this, [&] {
        for (auto& socket : tricklers)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write("a");
    });
    drip.start(500);

    // The next client is answered once the tricklers' time is up, not never.
    QCOMPARE(
        rawStatus(m_host->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", nullptr, 20'000),
        200);
    QTRY_COMPARE_WITH_TIMEOUT(connected(), 0, 10'000);
    drip.stop();
    tricklers.clear();
    // The host counts what it cut off, for its operator.
    const QByteArray metrics = get(m_host->base() + QStringLiteral("/metrics"));
    const QRegularExpression cut(QStringLiteral("brenvast_connections_cut_total (\\d+)"));
    const auto match = cut.match(QString::fromLatin1(metrics));
    QVERIFY2(match.hasMatch() && match.captured(1).toInt() >= 4 * kPerAddress, metrics.constData());
    // And the host takes new connections at once when the flood lets go.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(
            rawStatus(m_host->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", nullptr, 5'000),
            200);
}

// A refused client that sends a large body slowly would hold a connection for hours while it is read and dropped.
void TestHostLoad::refusedUploadsAreNotReadForLong()
{
    QVERIFY(m_host->start({QStringLiteral("--allow-upload-from"), QStringLiteral("127.0.0.1/32")}));
    const QByteArray head = "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formContentType()
                            + "\r\nContent-Length: 60000000\r\n";
    const auto connectFrom = [&](QTcpSocket& socket) {
        if (!socket.bind(QHostAddress(QStringLiteral("127.0.0.2"))))
            QSKIP("cannot send from 127.0.0.2 here");
        socket.connectToHost(QHostAddress::LocalHost, m_host->port());
        QVERIFY(socket.waitForConnected(5'000));
    };

    // Told at once, with no 100 Continue, when it waits for one before its body.
    QTcpSocket waiting;
    connectFrom(waiting);
    waiting.write(head + "Expect: 100-continue\r\n\r\n");
    QByteArray answer;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer += waiting.readAll();
            return answer.contains("\r\n");
        },
        10'000));
    QVERIFY2(answer.startsWith("HTTP/1.1 403"), answer.constData());

    // Cut off after a short while when it sends a little at a time.
    QTcpSocket trickler;
    connectFrom(trickler);
    trickler.write(head + "\r\n");
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, [&] {
        if (trickler.state() == QAbstractSocket::ConnectedState)
            trickler.write(QByteArray(1'500, 'x'));
    });
    drip.start(500);
    QTRY_COMPARE_WITH_TIMEOUT(trickler.state(), QAbstractSocket::UnconnectedState, 60'000);
}

// A large image read slowly (a phone on a poor link) takes longer than the idle time-out in all, though it never
// stops; it must arrive whole. A reader that takes nothing at all is let go, and the log says the answer was cut.
void TestHostLoad::aSlowReaderGetsTheWholeImage()
{
    QVERIFY(m_host->start({QStringLiteral("--idle-timeout"), QStringLiteral("2"), QStringLiteral("--request-timeout"),
                           QStringLiteral("2"), QStringLiteral("--max-size"), QStringLiteral("20000000")}));
    const QByteArray image = pngOf(8'000'000, 31);
    QNetworkAccessManager network;
    QNetworkRequest post(QUrl(m_host->base() + QStringLiteral("/api/image.ali")));
    post.setRawHeader("Content-Type", formContentType());
    QNetworkReply* uploaded = network.post(post, formOf(image));
    QSignalSpy done(uploaded, &QNetworkReply::finished);
    QVERIFY(uploaded->isFinished() || done.wait(30'000));
    const QByteArray path =
        QUrl(QJsonDocument::fromJson(uploaded->readAll()).object().value(QStringLiteral("imgurl")).toString())
            .path()
            .toLatin1();
    QVERIFY(!path.isEmpty());
    constexpr qint64 kWindow = 64 * 1024;

    // About 800 KB a second: ten seconds in all, five times the idle time-out.
    QTcpSocket reader;
    QVERIFY(openSlowReader(reader, m_host->port(), path, kWindow));
    const QByteArray got = readSlowly(reader, 80'000);
    const qsizetype split = got.indexOf("\r\n\r\n");
    QVERIFY2(got.startsWith("HTTP/1.1 200"), got.left(40).constData());
    QCOMPARE(got.size() - split - 4, image.size());
    QVERIFY(got.mid(split + 4) == image);

    const auto lastLog = [&] {
        const QByteArray log = m_host->output();
        const qsizetype at = log.lastIndexOf("GET " + path + " ");
        return at < 0 ? QByteArray() : log.mid(at).split('\n').constFirst();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!lastLog().isEmpty(), 5'000);
    QVERIFY2(!lastLog().contains(" cut:"), lastLog().constData());

    QTcpSocket stalled;
    QVERIFY(openSlowReader(stalled, m_host->port(), path, kWindow));
    QTRY_VERIFY_WITH_TIMEOUT(lastLog().contains(" cut:"), 30'000);
}

void TestHostLoad::ambiguousFramingIsRefusedAndClosed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray upload =
        "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formContentType() + "\r\n";
    const QByteArray chunk = "5\r\nhello\r\n0\r\n\r\n";
    QTest::newRow("Content-Length and Transfer-Encoding: 400")
        << upload + "Content-Length: 18\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk << 400;
    QTest::newRow("the same on a read: 400")
        << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk
        << 400;
    QTest::newRow("two different Content-Lengths: 400")
        << upload + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" << 400;
    QTest::newRow("an unknown coding: 501") << upload + "Transfer-Encoding: gzip\r\n\r\nhello" << 501;
    QTest::newRow("a coding before chunked: 501") << upload + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk << 501;
}

void TestHostLoad::ambiguousFramingIsRefusedAndClosed()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QVERIFY(m_host->start());
    // Answered, and the connection closed rather than kept for a next request that may be smuggled in this one.
    const auto [answered, closed] = exchangeToClose(m_host->port(), request);
    QCOMPARE(answered, status);
    QVERIFY(closed);
    QCOMPARE(stored(), QStringList());
}

void TestHostLoad::answersAreSentWhenTheLogSaysSo()
{
    QVERIFY(m_host->start({QStringLiteral("--max-size"), QStringLiteral("20000")}));
    const quint16 port = m_host->port();
    // Reads that carry a body still get their answer.
    QCOMPARE(
        rawStatus(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"),
        200);
    QCOMPARE(rawStatus(port, "HEAD /i/nothing.png HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"), 404);

    const QByteArray part = "--" + QByteArray(kBoundary)
                            + "\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n\r\n"
                              "\x89PNG\r\n\x1A\n";
    const auto chunked = [&](qsizetype size, bool last) {
        const QByteArray body = part + QByteArray(size, 'x');
        return "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formContentType()
               + "\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n"
               + (last ? "0\r\n\r\n" : "");
    };
    // A chunked upload over the limit is read to its end, so that its client hears the 413.
    QCOMPARE(rawStatus(port, chunked(200'000, true)), 413);
    // One that goes on past any honest form can only be cut off: the log must not claim an answer.
    const auto [status, closed] = exchangeToClose(port, chunked(kUploadDrainLimit + 1'000'000, false), 30'000);
    QCOMPARE(status, 0);
    QVERIFY(closed);
    QByteArray log;
    QVERIFY(QTest::qWaitFor(
        [&] {
            log = m_host->output();
            return log.contains("POST /api/image.ali");
        },
        5'000));
    const QByteArray line = log.mid(log.lastIndexOf("POST /api/image.ali")).split('\n').first();
    QVERIFY2(line.contains(" - ") && !line.contains(" 413 "), line.constData());
    QCOMPARE(stored(QStringLiteral(".incoming")), QStringList());
}

void TestHostLoad::slowHoldersOfEverySlotLetAnotherClientIn_data()
{
    QTest::addColumn<bool>("readers");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("bytesPerTick");
    QTest::newRow("slow uploads, and reads that announce a huge body") << false << QStringList{} << 384;
    QTest::newRow("the same behind a trusted proxy")
        << false << QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.0/8")} << 384;
    QTest::newRow("slow readers of a 5 MiB image") << true << QStringList{} << 384;
    QTest::newRow("bodies at a few bytes a second") << false << QStringList{} << 2;
}

// Four addresses take every slot and each connection moves about 1.5 KiB a second, or a few bytes: holding the slots
// must cost them more than it costs the host, and a fifth client must still be answered at once.
void TestHostLoad::slowHoldersOfEverySlotLetAnotherClientIn()
{
    QFETCH(bool, readers);
    QFETCH(QStringList, options);
    QFETCH(int, bytesPerTick);
    QVERIFY(m_host->start(options));
    QByteArray path;
    if (readers) {
        QNetworkAccessManager network;
        QNetworkRequest post(QUrl(m_host->base() + kEndpoints.at(0)));
        post.setRawHeader("Content-Type", formContentType());
        QNetworkReply* uploaded = network.post(post, formOf(pngOf(5 * 1024 * 1024, 41)));
        QSignalSpy done(uploaded, &QNetworkReply::finished);
        QVERIFY(uploaded->isFinished() || done.wait(30'000));
        path = QUrl(QJsonDocument::fromJson(uploaded->readAll()).object().value(QStringLiteral("imgurl")).toString())
                   .path()
                   .toLatin1();
        QVERIFY(!path.isEmpty());
    }
    constexpr int kPerAddress = 64; // the default share of one address: four of them fill the host
    constexpr qint64 kWindow = 4096;
    constexpr int kTickMs = 250;
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    int number = 0;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < kPerAddress; ++i, ++number) {
            auto socket = std::make_unique<QTcpSocket>();
            if (!socket->bind(QHostAddress(QString::fromLatin1(from))))
                QSKIP("cannot send from 127.0.0.2 to .6 here");
            QByteArray request;
            if (readers) {
                socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(kWindow));
                socket->setReadBufferSize(kWindow);
                request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            } else if (number % 2 == 0) {
                request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000000\r\n\r\n";
            } else {
                request = "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + formContentType()
                          + "\r\nContent-Length: 20971520\r\n\r\n";
            }
            if (options.contains(QStringLiteral("--trusted-proxy")))
                request.insert(request.indexOf("\r\n") + 2,
                               "X-Forwarded-For: 198.51.100." + QByteArray::number(i) + "\r\n");
            QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                             [s = socket.get(), request] { s->write(request); });
            socket->connectToHost(QHostAddress::LocalHost, m_host->port());
            holders.push_back(std::move(socket));
        }
    }
    int ticks = 0;
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, [&] {
        ++ticks;
        for (auto& socket : holders) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                continue;
            if (readers)
                socket->read(bytesPerTick);
            else
                socket->write(QByteArray(bytesPerTick, 'x'));
        }
    });
    drip.start(kTickMs);
    // Set-up, outside what is timed: every holder has had its chance to connect and send for a while.
    QVERIFY(QTest::qWaitFor([&] { return ticks >= 12; }, 20'000));

    // The promise: answered within a second, from a fifth address.
    constexpr qint64 kPromiseMs = 1'000;
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    for (int attempt = 0; attempt < 200 && status != 200 && timer.elapsed() < kPromiseMs; ++attempt)
        status = statusFrom("127.0.0.6", m_host->port(),
                            "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                            int(std::max<qint64>(1, kPromiseMs - timer.elapsed())));
    const qint64 took = timer.elapsed();
    QCOMPARE(status, 200);
    QVERIFY2(took <= kPromiseMs, qPrintable(QString::number(took)));
    drip.stop();
    holders.clear();
    qInfo("/healthz from a fifth address under the slow flood: %lld ms", took);
}

// Browsers keep connections open between requests, enough of them to hold three quarters of the slots. An upload on
// a slow uplink, or one that stalls for a moment, must still go through among them: a connection that is only kept
// open gives way first.
void TestHostLoad::slowUploadsGoThroughAmongIdleConnections()
{
    QVERIFY(m_host->start());
    constexpr int kIdlePerAddress = 50; // four addresses, each under its limit: 200 connections
    constexpr qint64 kRequestEveryMs = 3'000;
    const QByteArray request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Idler {
        const char* from;
        qint64 nextMs;
        std::unique_ptr<QTcpSocket> socket;
    };
    std::vector<Idler> idlers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < kIdlePerAddress; ++i)
            idlers.push_back({from, qint64(idlers.size()) * kRequestEveryMs / (4 * kIdlePerAddress), nullptr});
    int answered = 0;
    int opened = 0;
    QElapsedTimer clock;
    clock.start();
    // Now and then a request on each, as a page open in a browser makes; one the host closed is opened again.
    const auto browse = [&] {
        for (Idler& idler : idlers) {
            if (clock.elapsed() < idler.nextMs)
                continue;
            idler.nextMs += kRequestEveryMs;
            if (idler.socket && idler.socket->state() == QAbstractSocket::ConnectedState) {
                idler.socket->write(request);
                continue;
            }
            if (idler.socket && idler.socket->state() != QAbstractSocket::UnconnectedState)
                continue; // still connecting
            idler.socket = std::make_unique<QTcpSocket>();
            if (!idler.socket->bind(QHostAddress(QString::fromLatin1(idler.from))))
                return false;
            QTcpSocket* socket = idler.socket.get();
            QObject::connect(socket, &QTcpSocket::connected, socket, [socket, &request] { socket->write(request); });
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket, &answered] { answered += int(socket->readAll().count("HTTP/1.1 200")); });
            socket->connectToHost(QHostAddress::LocalHost, m_host->port());
            ++opened;
        }
        return true;
    };
    if (!browse())
        QSKIP("cannot send from 127.0.0.2 to .5 here");
    std::vector<std::unique_ptr<PacedUpload>> uploads;
    QTimer pace;
    connect(&pace, &QTimer::timeout, this, [&] {
        (void)browse();
        for (auto& upload : uploads)
            upload->tick();
    });
    pace.start(20);
    // Set-up: every idle connection has been answered once.
    QVERIFY(QTest::qWaitFor([&] { return answered >= int(idlers.size()); }, 30'000));

    // 5 MB at 1 Mbit/s that stops for 1.5 s at 2 MB, and 2 MB at 256 kbit/s, side by side.
    const QByteArray stalled = pngOf(5'000'000, 51);
    const QByteArray slow = pngOf(2'000'000, 52);
    uploads.push_back(std::make_unique<PacedUpload>(m_host->port(), stalled, 125'000, 2'000'000, 1'500));
    uploads.push_back(std::make_unique<PacedUpload>(m_host->port(), slow, 32'000, 0, 0));
    QVERIFY(QTest::qWaitFor(
        [&] { return std::all_of(uploads.begin(), uploads.end(), [](const auto& u) { return u->done(); }); }, 180'000));
    pace.stop();
    const int cut = connectionsCut(get(m_host->base() + QStringLiteral("/metrics")));
    idlers.clear();
    for (const auto& upload : uploads)
        qInfo("upload: status %d after %lld ms, %lld bytes sent", upload->status(), upload->tookMs(),
              qint64(upload->sent()));
    qInfo("idle connections: %d opened, %d answers; connections cut: %d", opened, answered, cut);
    QVERIFY2(uploads[0]->status() == 200, uploads[0]->reply().constData());
    QVERIFY2(uploads[1]->status() == 200, uploads[1]->reply().constData());
    QVERIFY(stored().contains(expectedName(stalled)));
    QVERIFY(stored().contains(expectedName(slow)));
    // The idle connections did hold the host above its mark, or nothing here was tested.
    QVERIFY(cut > 0);
}

// Nothing reads a read's body: a little is dropped, more is refused, or cut off when it was not announced.
void TestHostLoad::bodiesThatNoOneReadsAreCapped()
{
    QVERIFY(m_host->start());
    const auto [announced, closed] = exchangeToClose(
        m_host->port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536870912\r\n\r\n", 10'000);
    QCOMPARE(announced, 413);
    QVERIFY(closed);
    const QByteArray chunk(1024 * 1024, 'x');
    const auto [unannounced, cut] =
        exchangeToClose(m_host->port(),
                        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                        "chunked\r\n\r\n"
                            + QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n",
                        10'000);
    QCOMPARE(unannounced, 0);
    QVERIFY(cut);
}

// An ordinary uplink takes longer than the drain's grace time for a large body; its client must still hear why it
// was refused, not a reset.
void TestHostLoad::aRefusalReachesAClientThatSendsAtAFairRate()
{
    QVERIFY(m_host->start({QStringLiteral("--max-size"), QStringLiteral("100000")}));
    // 1.2 MB at 80 KiB a second: about 15 s, half again the grace time.
    QTemporaryFile body;
    QVERIFY(body.open());
    body.write(formOf(pngOf(1'200'000, 43)));
    body.close();
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("--silent"), QStringLiteral("--output"), QStringLiteral("/dev/null"),
                QStringLiteral("--write-out"), QStringLiteral("%{http_code}"), QStringLiteral("--limit-rate"),
                QStringLiteral("80k"), QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--header"),
                QStringLiteral("Expect:"), QStringLiteral("--header"),
                QStringLiteral("Content-Type: ") + QString::fromLatin1(formContentType()),
                QStringLiteral("--data-binary"), QStringLiteral("@") + body.fileName(),
                m_host->base() + kEndpoints.at(0)});
    QVERIFY(curl.waitForStarted());
    QVERIFY(curl.waitForFinished(90'000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("413"));
}

// A connection kept alive between requests is idle, not slow: it lasts the idle time-out, however short the request
// time-out, and is not counted as cut off.
void TestHostLoad::keptAliveConnectionsLastTheIdleTimeout()
{
    constexpr int kIdleSeconds = 4;
    QVERIFY(m_host->start({QStringLiteral("--idle-timeout"), QString::number(kIdleSeconds),
                           QStringLiteral("--request-timeout"), QStringLiteral("1")}));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_host->port());
    QVERIFY(socket.waitForConnected(5'000));
    socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.contains("\r\n\r\n");
        },
        10'000));
    QVERIFY2(got.startsWith("HTTP/1.1 200"), got.constData());
    QElapsedTimer idle;
    idle.start();
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 20'000);
    // Closed by the idle time-out, which may come a little early but never a request time-out after the answer.
    QVERIFY2(idle.elapsed() >= (kIdleSeconds - 1) * 1000, qPrintable(QString::number(idle.elapsed())));
    QCOMPARE(connectionsCut(get(m_host->base() + QStringLiteral("/metrics"))), 0);
}

QTEST_GUILESS_MAIN(TestHostLoad)
#include "tst_host_load.moc"
