// The clients a host hands out for itself: the Windows client zip stamped with a site (by `brenvast-host client
// windows` and as the host's own download), and the ShareX custom-uploader file, each against the real host on an
// ephemeral loopback port. The generic exe of the fixtures is the Linux brenvast binary, stripped as a shipped exe
// is, which holds the same site block, so that a stamped copy can be run.
#include "HostProcess.h"
#include "SiteBlock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <crypt.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <memory>

using namespace Qt::StringLiterals;

namespace {
using Entries = QList<QPair<QByteArray, QByteArray>>; // name, bytes
using Headers = QList<QPair<QByteArray, QByteArray>>;

// Matched as a whole name, folder included: a zip with the same exe at its top level counts as one
// without it, which a row of zipsThatCannotBeStampedAreRefused_data() checks.
const QByteArray kExeEntry = "Brenvast/brenvast.exe";

// What one finished command left behind. The exit code stays -1 when the program did not start,
// did not end in time or crashed, so a test that compares it with 0 or 2 fails in those cases too.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// An answer as get() collects it. A status of 0 means that the request did not finish in time or
// brought no HTTP status, which no test here expects.
struct Reply {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // Header names are compared without regard to case, as HTTP has them. The first match wins,
    // and a header that was not sent gives an empty value.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

// The marker as it lies in the exe: its text, then NULs up to kMarkerSize. Searching for the
// padded form keeps a bare copy of the text elsewhere in the binary from counting as a block.
QByteArray markerBytes()
{
    QByteArray marker(SiteBlock::kMarker.data(), qsizetype(SiteBlock::kMarker.size()));
    return marker + QByteArray(qsizetype(SiteBlock::kMarkerSize - SiteBlock::kMarker.size()), '\0');
}

// A value of the block as the window reads it: up to its first NUL.
QByteArray blockValue(const QByteArray& exe, std::size_t offset, std::size_t size)
{
    // Offsets are counted from the first byte of the marker, not from its end. With no marker the
    // result is a text that no expected value equals, so that a failed QCOMPARE shows the cause.
    const qsizetype block = exe.indexOf(markerBytes());
    if (block < 0)
        return "(no block)";
    const QByteArray field = exe.mid(block + qsizetype(offset), qsizetype(size));
    return field.left(field.indexOf('\0'));
}

// A file that cannot be opened gives the same empty result as an empty file, so a caller for whom
// this matters has to check the result, as initTestCase() does.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A zip of these entries, in this order, written by libzip as a packager's zip would be.
bool writeZip(const QString& path, const Entries& entries)
{
    // ZIP_EXCL below makes zip_open fail on a file that exists already, so an older zip at this
    // path has to go first.
    QFile::remove(path);
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive)
        return false;
    for (const auto& [name, bytes] : entries) {
        // The last argument, 0, leaves the buffer with the caller, and libzip reads it only in
        // zip_close(). The loop therefore binds references into the caller's list: a copy local to
        // one turn would be gone by the time the zip is written.
        zip_source_t* source = zip_source_buffer(archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source || zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // zip_file_add() takes over the source only when it succeeds, so after a failure it is
            // still ours to free. Discarding the archive then drops it without writing a file.
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    // Compressing and writing happen here, not in the loop above, so this result is the one that
    // tells whether there is a zip on disk.
    return zip_close(archive) == 0;
}

// Every entry of a zip, in order; empty when it cannot be read.
Entries readZip(const QString& path)
{
    Entries entries;
    int error = 0;
    // ZIP_CHECKCONS has libzip compare the local headers with the central directory and refuse the
    // zip when they disagree. A stamped zip whose headers were not kept in step thus reads as
    // empty, and the tests that look into it fail.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive)
        return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t entry;
        zip_stat_init(&entry);
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        // The entry was opened before its details were asked for, so either step may have failed
        // alone, and an opened entry has to be closed before the loop is left.
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &entry) != 0 || !file) {
            if (file)
                zip_fclose(file);
            // A half-read zip is given back as no entries at all, so that a damaged one cannot
            // pass for a shorter one.
            entries.clear();
            break;
        }
        // The size in the directory is the unpacked one, so a single read should fill the buffer
        // exactly. A shorter read or an error (-1) fails the comparison below and makes the whole
        // zip unreadable.
        QByteArray bytes(qsizetype(entry.size), '\0');
        const zip_int64_t read = zip_fread(file, bytes.data(), zip_uint64_t(bytes.size()));
        zip_fclose(file);
        if (read != zip_int64_t(bytes.size())) {
            entries.clear();
            break;
        }
        // The name belongs to the open archive, so it is copied into a QByteArray before the
        // archive is closed.
        entries.append({QByteArray(entry.name), bytes});
    }
    // Nothing was changed, so the archive is dropped without the writing step of zip_close().
    zip_discard(archive);
    return entries;
}

// The bytes of the first entry with exactly this name. A missing entry gives an empty result, just
// as an empty entry would, which is enough here because the exe looked for is not empty.
QByteArray entry(const Entries& entries, const QByteArray& name)
{
    for (const auto& [key, bytes] : entries)
        if (key == name)
            return bytes;
    return {};
}

// A bcrypt hash in the form the host's users file takes. The salt is new on each call, so two
// hashes of the same password differ and cannot be compared as text.
QByteArray hashOf(const QByteArray& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 takes the method's default cost, and a null pointer for the random bytes has
    // the library fetch them from the system.
    if (!crypt_gensalt_rn("$2b$", 0, nullptr, 0, salt, sizeof salt))
        qFatal("no bcrypt salt");
    // crypt_r() wants its work area zeroed before the first use, which the braces do. The string
    // it returns lies inside that area, and the conversion to QByteArray copies it out before the
    // area goes away.
    crypt_data data{};
    return crypt_r(password.constData(), salt, &data);
}

// A zip whose exe holds a site block and unpacks to this many bytes, from a sparse file: about half a MiB of zip.
bool writeHugeExeZip(const QString& path, qint64 exeBytes)
{
    // The big file lies beside the zip only while the zip is being made, and it needs almost no
    // disk space because just the marker is written to it.
    const QString exePath = path + QStringLiteral(".exe");
    QFile exe(exePath);
    // The marker goes halfway in, and resize() then stretches the file to its full length with
    // zeros. For 500 MiB the marker starts at 250 MiB, and the zeros around it are what makes the
    // zip so small.
    if (!exe.open(QIODevice::WriteOnly) || !exe.seek(exeBytes / 2) || exe.write(markerBytes()) != markerBytes().size()
        || !exe.resize(exeBytes))
        return false;
    exe.close();
    QFile::remove(path);
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive)
        return false;
    // Start 0 and length -1 take the file from its beginning to its end. It is read in
    // zip_close(), so the exe must stay on disk until then.
    zip_source_t* source = zip_source_file(archive, QFile::encodeName(exePath).constData(), 0, -1);
    if (!source || zip_file_add(archive, kExeEntry.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        zip_discard(archive);
        return false;
    }
    // A failed zip_close() leaves the archive open, so it still has to be discarded.
    const bool written = zip_close(archive) == 0;
    if (!written)
        zip_discard(archive);
    // The removal stands first in the condition, so that the big file is deleted even when writing
    // the zip failed.
    return QFile::remove(exePath) && written;
}

// A port in 20000-60000 that nothing listens on now, for a host whose port the test must know before it says it.
quint16 freePort()
{
    // bounded() leaves out its upper end, so 60001 makes 60000 the highest port tried. After a
    // hundred ports that were all taken the result is 0, which the caller has to check.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(20000, 60001));
        // The probe closes its socket when the turn ends, which frees the port again for the host
        // to bind. Nothing reserves it after that, so the host should be started soon.
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

// Connects to the port on 127.0.0.1 as soon as it takes a connection (tried every millisecond, for up to 20 s), sends
// the request and reads until the host closes; empty when it never took one.
QByteArray firstAnswer(quint16 port, const QByteArray& request)
{
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr timespec kRetry{0, 1'000'000};
    int fd = -1;
    // 20'000 tries with a pause of 1 ms after a failed one make the 20 s. The short pause is the
    // point of the loop: it puts the request into the first moments in which the port takes
    // connections.
    for (int attempt = 0; attempt < 20'000 && fd < 0; ++attempt) {
        // A new socket for each try, because POSIX leaves the state of a socket open after a
        // failed connect().
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
            ::close(fd);
            fd = -1;
            ::nanosleep(&kRetry, nullptr);
        }
    }
    if (fd < 0)
        return {};
    QByteArray answer;
    // MSG_NOSIGNAL turns a connection that the host has already closed into an error of send().
    // Without it SIGPIPE would end the whole test program. A request not sent in one piece gives
    // an empty answer.
    if (::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        pollfd readable{fd, POLLIN, 0};
        char buffer[65536];
        // Starting got at 1 lets the loop in. It ends when read() gives 0 because the host closed,
        // on an error, or after 30 s without data. The request must therefore ask for
        // \"Connection: close\", or a kept-alive connection would cost the full 30 s.
        for (ssize_t got = 1; got > 0 && ::poll(&readable, 1, 30'000) == 1;) {
            got = ::read(fd, buffer, sizeof buffer);
            if (got > 0)
                answer.append(buffer, qsizetype(got));
        }
    }
    ::close(fd);
    return answer;
}

// A socket of the test's own for the host's sd_notify messages, as a service manager's NOTIFY_SOCKET.
class NotifySocket {
public:
    // Creates the socket and binds it to the path right away, so that it is there before a host is
    // told of it. A failure does not stop the constructor: the caller asks bound().
    explicit NotifySocket(const QString& path)
        : m_path(path)
        , m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // A path must be shorter than sun_path, not merely as long, so that at least one of the
        // zeros set above remains as its end. A longer path is not cut but leaves the socket
        // unbound.
        if (m_fd >= 0 && std::size_t(name.size()) < sizeof address.sun_path) {
            std::copy(name.begin(), name.end(), address.sun_path);
            m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        }
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Two copies would close the same descriptor twice, and the second close could hit a
    // descriptor opened since.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return m_bound; }
    const QString& path() const { return m_path; }
    // Whether a message holding this line has come, waiting up to waitMs for it.
    bool received(const QByteArray& line, int waitMs)
    {
        // Messages are read only in here. Between calls they wait in the socket, so one sent
        // before the call is found as well.
        pollfd readable{m_fd, POLLIN, 0};
        // The time left falls by 100 ms a turn whether or not poll() waited that long, so it
        // limits the turns rather than the clock: 30'000 allows at most 300 of them. A line that
        // an earlier call collected is found at once.
        for (int left = waitMs; !m_lines.contains(line) && left > 0 && ::poll(&readable, 1, 100) >= 0; left -= 100) {
            char message[4096];
            // poll() also comes back when its 100 ms are over with nothing to read, and
            // MSG_DONTWAIT makes recv() return -1 then instead of blocking past the time limit.
            const ssize_t got = ::recv(m_fd, message, sizeof message, MSG_DONTWAIT);
            // One datagram may hold several assignments, one to a line, so it is split and a
            // caller looks for a whole line such as READY=1, not for a part of the message.
            if (got > 0)
                m_lines += QByteArray(message, qsizetype(got)).split('\n');
        }
        return m_lines.contains(line);
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
    // The lines of the messages read so far. None is removed, so asking twice for the same line
    // gives the same answer.
    QByteArrayList m_lines;
};

// The password of the tests' login: UTF-8, as a user of the site would choose it.
const QByteArray kUser = "alice";
const QByteArray kPassword = "图床 密码 secret";
// Failed logins from one client in a minute that the host lets through before it stops checking.
constexpr int kFailedLoginsAMinute = 5;
} // namespace

// QtTest calls initTestCase() once, then init() and cleanup() around each test and around each row
// of a test with a table. Folders, zip and host are thus new for every row, and what a test does
// to them does not reach the next; only the generic exe is shared.
class TestHostClients : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void stampingTakesOnlyValuesThatFit_data();
    void stampingTakesOnlyValuesThatFit();
    void stampingChangesOnlyTheBlock();
    void zipsThatCannotBeStampedAreRefused_data();
    void zipsThatCannotBeStampedAreRefused();
    void theBuildsOwnZipIsStamped();
    void theStampedClientUploadsToItsSite();

    void theHostOffersItsStampedClient();
    void requestHeadersCannotChangeTheStampedAddress();
    void theClientIsBuiltAgainOnlyWhenTheZipChanges();
    void noClientWithoutTheZipOrAPublicUrl_data();
    void noClientWithoutTheZipOrAPublicUrl();
    void aFifoAtTheZipsPathDoesNotHoldTheStop_data();
    void aFifoAtTheZipsPathDoesNotHoldTheStop();
    void anExeThatUnpacksTooLargeIsRefused_data();
    void anExeThatUnpacksTooLargeIsRefused();
    void theFirstConnectionMeetsTheWholeHost_data();
    void theFirstConnectionMeetsTheWholeHost();

    void theShareXFileDrivesARealUpload();
    void withLoginsTheShareXFileAsksForOneAndHoldsIt();

private:
    Run host(const QStringList& arguments);
    void startHost(const QStringList& extra);
    Reply get(const QString& path, const QByteArray& method = "GET", const Headers& headers = {});
    // Uploads the test image with curl, built from the ShareX file's fields; the link the file says to take (by
    // default its URL).
    QString uploadAsShareX(const QJsonObject& file, QByteArray* reply = nullptr, const QString& linkKey = u"URL"_s);

    // Made once in initTestCase() and shared by the tests, so a test that needs another exe
    // changes a copy.
    QByteArray m_genericExe;
    // Held by pointer so that init() can replace the folder. Its contents are counted in
    // stampingTakesOnlyValuesThatFit(), where init() must have left nothing but the zip.
    std::unique_ptr<QTemporaryDir> m_files;
    QString m_zip; // the generic zip of the fixture
    // What m_zip was written from, in the same order, so that stamped zips can be compared with it
    // entry by entry. A test may append to it, since init() sets it again.
    Entries m_entries;
    std::unique_ptr<QTemporaryDir> m_data;
    // Declared after m_data, so that even without cleanup() the host object would be destroyed
    // before the folder the host runs on.
    std::unique_ptr<HostProcess> m_host;
    QNetworkAccessManager m_network;
};

void TestHostClients::initTestCase()
{
    // Stripped, as the zip's exe is: debugging data holds a second copy of the block's built values.
    QTemporaryDir folder;
    // The stripped exe is read into memory below, so this folder may vanish at the end of the
    // function.
    const QString stripped = folder.filePath(QStringLiteral("brenvast"));
    QProcess strip;
    strip.start(QStringLiteral(BRENVAST_STRIP),
                {QStringLiteral("--strip-unneeded"), QStringLiteral("-o"), stripped, QStringLiteral(BRENVAST_BINARY)});
    QVERIFY(strip.waitForStarted() && waitForEnd(strip, 60'000) && strip.exitCode() == 0);
    m_genericExe = readFile(stripped);
    QVERIFY(!m_genericExe.isEmpty());
    // More than one marker would make every stamp fail as ambiguous, and none would leave nothing
    // to stamp. Checking it here shows that as one clear failure instead of many.
    QCOMPARE(m_genericExe.count(markerBytes()), qsizetype(1));
}

// Runs after a test's _data function, not before it. A table can therefore use m_genericExe, which
// is there from the start, but not the path in m_zip, which is made here for each row.
void TestHostClients::init()
{
    m_files = std::make_unique<QTemporaryDir>();
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid() && m_data->isValid());
    // The exe between other entries, as in the real zip, with a folder of its own and one stored entry.
    m_entries = {
        {"Brenvast/README.txt", "Brenvast for Windows\r\n"},
        {kExeEntry, m_genericExe},
        {"Brenvast/platforms/qwindows.dll", QByteArray(200'000, 'q') + "dll"},
        {"Brenvast/translations/qt_zh_CN.qm", QByteArray("\x3c\xb8\x64\x18 translations", 17)},
    };
    m_zip = m_files->filePath(QStringLiteral("brenvast-windows-x64.zip"));
    QVERIFY(writeZip(m_zip, m_entries));
}

// The order matters: first the kept-alive connections to the host are closed, then the host goes,
// and only then the folders that it reads and writes.
void TestHostClients::cleanup()
{
    m_network.clearConnectionCache();
    m_host.reset();
    m_data.reset();
    m_files.reset();
}

// Runs the host's program as a command and waits for its end, unlike startHost(), which leaves it
// serving. What it wrote is filled in only if it ended within 60 s.
Run TestHostClients::host(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(BRENVAST_HOST_BINARY), arguments);
    Run run;
    if (!process.waitForStarted() || !waitForEnd(process, 60'000))
        return run;
    // After a crash the exit code means nothing, so it is replaced by -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A QVERIFY that fails in a helper marks the test as failed but returns only from the helper, so
// the test runs on. m_host is set before that, so later calls through it still have an object.
void TestHostClients::startHost(const QStringList& extra)
{
    m_host = std::make_unique<HostProcess>(m_data->path());
    QVERIFY(m_host->start(extra));
}

// Sends one request to the host and waits up to 30 s for its end. The path is put after the
// address the host really listens on, so a public URL given to the host plays no part in where the
// request goes.
Reply TestHostClients::get(const QString& path, const QByteArray& method, const Headers& headers)
{
    QNetworkRequest request(QUrl(m_host->base() + path));
    // The front page's words are checked in Chinese, whatever language Qt asks for after the machine's locale.
    request.setRawHeader("Accept-Language", "zh-CN");
    // Set last, so that a header given by a test replaces one set before it.
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // A HEAD as Qt knows it, so that no body is waited for after the headers.
    QNetworkReply* reply = method == "HEAD" ? m_network.head(request) : m_network.sendCustomRequest(request, method);
    QSignalSpy done(reply, &QNetworkReply::finished);
    Reply answer;
    // wait() notices only a signal that comes after it was called, so a reply that has finished
    // already must not be waited for.
    if (!reply->isFinished() && !done.wait(30'000))
        return answer;
    // Qt counts an answer such as 404 as an error of the reply, yet the status, body and headers
    // are there all the same. They are read without looking at the reply's error, because many
    // tests expect such answers.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return answer;
}

// An exit code of 0 marks a row whose values must be stamped, and 2 one that must be refused. The
// column said changes its meaning with it.
void TestHostClients::stampingTakesOnlyValuesThatFit_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // a part of what it says on stderr; for a stamp: the API base written
    QTest::addColumn<QByteArray>("siteHost");

    const QString longPath = u"/"_s + QString(1024 - 24 - 1, QLatin1Char('p')); // 1024 with the host
    // Two rules in one row: the slash at the end is dropped from the API base, and without
    // --site-host the site host is the URL's host with its port but without its path.
    QTest::addRow("https, a port and a prefix")
        << QStringList{u"--api-base"_s, u"https://img.example.test:8443/pics/"_s} << 0
        << u"https://img.example.test:8443/pics"_s << QByteArray("img.example.test:8443");
    QTest::addRow("http, a site host of its own")
        << QStringList{u"--api-base"_s, u"http://192.0.2.7"_s, u"--site-host"_s, u"www.example.test"_s} << 0
        << u"http://192.0.2.7"_s << QByteArray("www.example.test");
    // The brackets belong to the address and stay in both values. Without them the port could not
    // be told from the last group of the address.
    QTest::addRow("an IPv6 address") << QStringList{u"--api-base"_s, u"http://[2001:db8::1]:8080"_s} << 0
                                     << u"http://[2001:db8::1]:8080"_s << QByteArray("[2001:db8::1]:8080");
    // 999 bytes of the path after the 24 of the host give 1023, one less than in the next row, so
    // the two rows stand on either side of the limit.
    QTest::addRow("1023 bytes, the most that fits")
        << QStringList{u"--api-base"_s, u"https://img.example.test"_s + longPath.left(1023 - 24)} << 0
        << u"https://img.example.test"_s + longPath.left(1023 - 24) << QByteArray("img.example.test");
    QTest::addRow("1024 bytes, too long")
        << QStringList{u"--api-base"_s, u"https://img.example.test"_s + longPath} << 2 << u"too long"_s << QByteArray();
    QTest::addRow("a site host of 256 bytes")
        << QStringList{u"--api-base"_s, u"https://img.example.test"_s, u"--site-host"_s, QString(256, QLatin1Char('h'))}
        << 2 << u"site host is too long"_s << QByteArray();
    QTest::addRow("not http") << QStringList{u"--api-base"_s, u"ftp://img.example.test"_s} << 2
                              << u"http:// or https://"_s << QByteArray();
    QTest::addRow("no scheme") << QStringList{u"--api-base"_s, u"img.example.test"_s} << 2 << u"http:// or https://"_s
                               << QByteArray();
    // The URL has a scheme, a port and a path, so only a check of the host itself can refuse it.
    QTest::addRow("no host") << QStringList{u"--api-base"_s, u"https://:8443/pics"_s} << 2 << u"API base"_s
                             << QByteArray();
    QTest::addRow("user info") << QStringList{u"--api-base"_s, u"https://me:pw@img.example.test"_s} << 2
                               << u"user name or password"_s << QByteArray();
    QTest::addRow("a query") << QStringList{u"--api-base"_s, u"https://img.example.test/?site=1"_s} << 2 << u"query"_s
                             << QByteArray();
    QTest::addRow("a fragment") << QStringList{u"--api-base"_s, u"https://img.example.test/#top"_s} << 2
                                << u"fragment"_s << QByteArray();
    QTest::addRow("a space") << QStringList{u"--api-base"_s, u"https://img.example.test/my pics"_s} << 2 << u"spaces"_s
                             << QByteArray();
    // A site host is not a URL: it may have a port, but a path after it is refused rather than cut
    // off.
    QTest::addRow("a site host with a slash")
        << QStringList{u"--api-base"_s, u"https://img.example.test"_s, u"--site-host"_s, u"www.example.test/about"_s}
        << 2 << u"site host must be host[:port]"_s << QByteArray();
    QTest::addRow("no API base") << QStringList{u"--site-host"_s, u"www.example.test"_s} << 2
                                 << u"--api-base is needed"_s << QByteArray();
}

void TestHostClients::stampingTakesOnlyValuesThatFit()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QByteArray, siteHost);
    const QString output = m_files->filePath(QStringLiteral("site.zip"));
    // The row's arguments come after the common ones, so each row states only what it is about.
    const Run run =
        host(QStringList{u"client"_s, u"windows"_s, u"--windows-client"_s, m_zip, u"-o"_s, output} + arguments);
    QCOMPARE(run.exitCode, exitCode);
    // A refused stamp must leave no trace: no output, and no half-written file under another name,
    // hidden ones included. The one file counted below is m_zip itself.
    if (exitCode != 0) {
        QVERIFY2(run.err.contains(said.toUtf8()), run.err.constData());
        QVERIFY(!QFile::exists(output));
        QCOMPARE(QDir(m_files->path()).entryList(QDir::Files | QDir::Hidden).size(), qsizetype(1)); // no temporary left
        return;
    }
    const QByteArray exe = entry(readZip(output), kExeEntry);
    // Read from the exe inside the new zip rather than from what the command printed, so the
    // values are checked where the client finds them.
    QCOMPARE(blockValue(exe, SiteBlock::kApiBaseOffset, SiteBlock::kApiBaseSize), said.toUtf8());
    QCOMPARE(blockValue(exe, SiteBlock::kSiteHostOffset, SiteBlock::kSiteHostSize), siteHost);
}

// Compares the stamped zip with the generic one in three steps: the other entries must be equal,
// the exe may differ only between the end of the marker and the end of the block, and a second
// stamp must repeat the first byte for byte.
void TestHostClients::stampingChangesOnlyTheBlock()
{
    const QString output = m_files->filePath(QStringLiteral("site.zip"));
    const Run run = host({u"client"_s, u"windows"_s, u"--api-base"_s, u"https://img.example.test/pics"_s,
                          u"--windows-client"_s, m_zip, u"--output"_s, output});
    QCOMPARE(run.exitCode, 0);
    const Entries stamped = readZip(output);
    // Has to hold before the loop, which uses the same index in both lists.
    QCOMPARE(stamped.size(), m_entries.size());
    for (qsizetype i = 0; i < stamped.size(); ++i) {
        QCOMPARE(stamped[i].first, m_entries[i].first);
        if (stamped[i].first != kExeEntry)
            QVERIFY2(stamped[i].second == m_entries[i].second, stamped[i].first.constData());
    }
    const QByteArray exe = entry(stamped, kExeEntry);
    // Equal lengths show that the block was overwritten in place and nothing was inserted. They
    // also make the index in the loop below valid for both exes.
    QCOMPARE(exe.size(), m_genericExe.size());
    const qsizetype block = m_genericExe.indexOf(markerBytes());
    qsizetype firstDifference = -1;
    qsizetype lastDifference = -1;
    for (qsizetype i = 0; i < exe.size(); ++i) {
        if (exe[i] != m_genericExe[i]) {
            if (firstDifference < 0)
                firstDifference = i;
            lastDifference = i;
        }
    }
    // Also fails if nothing was changed, since firstDifference is then still -1. The marker itself
    // must stay as it was, so differences may begin only after its kMarkerSize bytes.
    QVERIFY(firstDifference >= block + qsizetype(SiteBlock::kMarkerSize));
    QVERIFY(lastDifference < block + qsizetype(SiteBlock::kSize));

    // The same values give the same bytes: what a host serves can be compared and cached.
    const QString again = m_files->filePath(QStringLiteral("again.zip"));
    QCOMPARE(host({u"client"_s, u"windows"_s, u"--api-base"_s, u"https://img.example.test/pics"_s,
                   u"--windows-client"_s, m_zip, u"-o"_s, again})
                 .exitCode,
             0);
    // The whole zips are compared, not just their exes, so the times, the order and the
    // compression of the entries must repeat as well.
    QCOMPARE(readFile(again), readFile(output));
}

// The list of entries says which file the test has to make: an empty list means no file, a single
// entry without a name means a file with just those bytes, and anything else is written as a zip.
void TestHostClients::zipsThatCannotBeStampedAreRefused_data()
{
    QTest::addColumn<Entries>("entries"); // none: no file at all
    QTest::addColumn<QByteArray>("said");

    // The marker gives way to as many letters x, so the exe keeps its size and the missing marker
    // is the only thing that can be found wrong.
    QByteArray noBlock = m_genericExe;
    noBlock.replace(markerBytes(), QByteArray(qsizetype(SiteBlock::kMarkerSize), 'x'));
    QByteArray twoBlocks = m_genericExe;
    // Appends a full copy of the block, not only of its marker, so both places would be fit for
    // stamping and the refusal can come only from there being two.
    twoBlocks.append(twoBlocks.mid(twoBlocks.indexOf(markerBytes()), qsizetype(SiteBlock::kSize)));
    QTest::addRow("an exe without a block") << Entries{{kExeEntry, noBlock}} << QByteArray("no site block");
    QTest::addRow("an exe with two blocks") << Entries{{kExeEntry, twoBlocks}} << QByteArray("more than one");
    QTest::addRow("no exe") << Entries{{"Brenvast/README.txt", "hello"}} << QByteArray("holds no " + kExeEntry);
    QTest::addRow("the exe elsewhere") << Entries{{"brenvast.exe", m_genericExe}}
                                       << QByteArray("holds no " + kExeEntry);
    QTest::addRow("no zip") << Entries{} << QByteArray("No such file");
    QTest::addRow("not a zip") << Entries{{QByteArray(), "this is not a zip"}} << QByteArray("not a zip");
}

void TestHostClients::zipsThatCannotBeStampedAreRefused()
{
    QFETCH(Entries, entries);
    QFETCH(QByteArray, said);
    const QString zip = m_files->filePath(QStringLiteral("broken.zip"));
    // The nameless entry stands for a file that is no zip. Its bytes are written as they are, and
    // the file is closed at the end of this branch, before the host reads it.
    if (entries.size() == 1 && entries[0].first.isEmpty()) {
        QFile file(zip);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(entries[0].second);
    } else if (!entries.isEmpty()) {
        QVERIFY(writeZip(zip, entries));
    }
    const QString output = m_files->filePath(QStringLiteral("site.zip"));
    const Run run = host({u"client"_s, u"windows"_s, u"--api-base"_s, u"https://img.example.test"_s,
                          u"--windows-client"_s, zip, u"-o"_s, output});
    // Exit code 2, as for the refused arguments: a zip that cannot be used ends the command in the
    // same way, with a reason on stderr and no output.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(said), run.err.constData());
    QVERIFY(!QFile::exists(output));
}

void TestHostClients::theBuildsOwnZipIsStamped()
{
    // The build lays the zip out with CMake's tar (libarchive), whose local headers carry more than the central
    // directory: a zip that every extractor reads must be taken as it is.
    const QDir folder(m_files->filePath(QStringLiteral("stage")));
    // Lays the entries out as files under stage/, making folders such as stage/Brenvast/platforms
    // on the way. Each file is closed at the end of its turn, so its bytes are on disk before tar
    // runs.
    for (const auto& [name, bytes] : m_entries) {
        const QString path = folder.filePath(QString::fromUtf8(name));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    const QString built = m_files->filePath(QStringLiteral("built.zip"));
    QProcess tar;
    // Run from inside the stage folder and given only \"Brenvast\", tar stores names that begin
    // with \"Brenvast/\". Those are the names that kExeEntry is compared with.
    tar.setWorkingDirectory(folder.path());
    tar.start(QStringLiteral("cmake"), {u"-E"_s, u"tar"_s, u"cf"_s, built, u"--format=zip"_s, u"Brenvast"_s});
    QVERIFY(tar.waitForStarted() && waitForEnd(tar, 60'000) && tar.exitCode() == 0);

    const QString output = m_files->filePath(QStringLiteral("site.zip"));
    const Run run = host({u"client"_s, u"windows"_s, u"--api-base"_s, u"https://img.example.test"_s,
                          u"--windows-client"_s, built, u"-o"_s, output});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QByteArray exe = entry(readZip(output), kExeEntry);
    QCOMPARE(blockValue(exe, SiteBlock::kApiBaseOffset, SiteBlock::kApiBaseSize),
             QByteArray("https://img.example.test"));
}

void TestHostClients::theStampedClientUploadsToItsSite()
{
    // A sanitized program wants its runtime loaded before anything else, the probe included.
    if (m_genericExe.contains("__asan_init"))
        QSKIP("the probe cannot be preloaded into a sanitized program");
    // API base and site host are given different hosts here, so the output below shows which of
    // the two values the window uses for its endpoints and which for its site.
    const QString output = m_files->filePath(QStringLiteral("site.zip"));
    QCOMPARE(host({u"client"_s, u"windows"_s, u"--api-base"_s, u"https://img.example.test:8443/pics"_s,
                   u"--site-host"_s, u"www.example.test"_s, u"--windows-client"_s, m_zip, u"-o"_s, output})
                 .exitCode,
             0);
    const QString program = m_files->filePath(QStringLiteral("brenvast"));
    QFile exe(program);
    QVERIFY(exe.open(QIODevice::WriteOnly));
    exe.write(entry(readZip(output), kExeEntry));
    // Closed before it is run, because Linux refuses to start a file that is still open for
    // writing.
    exe.close();
    QVERIFY(exe.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    // The stamped program itself, offscreen, with the probe reading its window once it is shown.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child alone. The loader puts the probe into the stamped program, so the program
    // is run exactly as it came out of the zip.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(STAMPED_PROBE));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    window.setProcessEnvironment(env);
    window.start(program, {QStringLiteral("-platform"), QStringLiteral("offscreen")});
    QVERIFY(window.waitForStarted());
    // Nothing here closes the window, so the program has to end by itself within 60 s.
    QVERIFY(waitForEnd(window, 60'000));
    const QByteArray shown = window.readAllStandardOutput();
    QCOMPARE(window.exitCode(), 0);
    // Compared as a whole, so a further line fails the test as much as a missing one. The
    // endpoints are the stamped API base, path included, with /api/image.ali and the like after
    // it, while the site is the stamped site host.
    QCOMPARE(shown, QByteArray("endpoint https://img.example.test:8443/pics/api/image.ali\n"
                               "endpoint https://img.example.test:8443/pics/api/image.jd\n"
                               "endpoint https://img.example.test:8443/pics/api/image.sogou\n"
                               "site www.example.test\n"));
}

void TestHostClients::theHostOffersItsStampedClient()
{
    // The public URL is given with a slash at its end, while the log line and the link expected
    // below have none before /client. This checks that the slash is dropped before the addresses
    // are put together.
    startHost({u"--public-url"_s, u"https://img.example.test/site/"_s, u"--windows-client"_s, m_zip});
    QVERIFY(m_host->output().contains("the Windows client for https://img.example.test/site is at "
                                      "https://img.example.test/site/client/brenvast-windows-x64.zip"));

    const Reply front = get(QStringLiteral("/"));
    QCOMPARE(front.status, 200);
    QVERIFY(front.body.contains(
        "<a href=\"https://img.example.test/site/client/brenvast-windows-x64.zip\">Windows 客户端</a>"));

    // The host answers at /client/, without the /site of its public URL. That prefix appears only
    // in the addresses it hands out, as with a proxy that takes the prefix off.
    const Reply zip = get(QStringLiteral("/client/brenvast-windows-x64.zip"));
    QCOMPARE(zip.status, 200);
    QCOMPARE(zip.header("Content-Type"), QByteArray("application/zip"));
    QCOMPARE(zip.header("Content-Disposition"), QByteArray("attachment; filename=\"brenvast-windows-x64.zip\""));
    QCOMPARE(zip.header("Cache-Control"), QByteArray("public, max-age=3600"));
    const QByteArray etag = zip.header("ETag");
    QVERIFY(QRegularExpression(QStringLiteral("^\"[0-9a-f]{32}\"$")).match(QString::fromLatin1(etag)).hasMatch());
    // The body is saved first because readZip() opens a path, not bytes in memory.
    const QString saved = m_files->filePath(QStringLiteral("downloaded.zip"));
    QFile file(saved);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(zip.body);
    file.close();
    const Entries entries = readZip(saved);
    QCOMPARE(entries.size(), m_entries.size());
    const QByteArray exe = entry(entries, kExeEntry);
    QCOMPARE(blockValue(exe, SiteBlock::kApiBaseOffset, SiteBlock::kApiBaseSize),
             QByteArray("https://img.example.test/site"));
    QCOMPARE(blockValue(exe, SiteBlock::kSiteHostOffset, SiteBlock::kSiteHostSize), QByteArray("img.example.test"));

    // What the command writes for the same values is what the host serves.
    const QString written = m_files->filePath(QStringLiteral("written.zip"));
    QCOMPARE(host({u"client"_s, u"windows"_s, u"--api-base"_s, u"https://img.example.test/site"_s,
                   u"--windows-client"_s, m_zip, u"-o"_s, written})
                 .exitCode,
             0);
    // Holds because stamping is repeatable and because both ways reach the same API base, one from
    // \"/site/\" and the other from \"/site\".
    QCOMPARE(readFile(written), zip.body);

    const Reply head = get(QStringLiteral("/client/brenvast-windows-x64.zip"), "HEAD");
    QCOMPARE(head.status, 200);
    // A HEAD answer must give the length and the tag that a GET would have, with no body after
    // them.
    QCOMPARE(head.header("Content-Length"), QByteArray::number(zip.body.size()));
    QCOMPARE(head.header("ETag"), etag);
    QVERIFY(head.body.isEmpty());

    // If-None-Match may list several tags, and one that matches is enough for a 304. The current
    // tag stands second here, so a host that looked only at the first, or at the text as a whole,
    // would fail.
    const Reply unchanged =
        get(QStringLiteral("/client/brenvast-windows-x64.zip"), "GET", {{"If-None-Match", "\"other\", " + etag}});
    QCOMPARE(unchanged.status, 304);
    QVERIFY(unchanged.body.isEmpty());
    QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip"), "GET", {{"If-None-Match", "\"other\""}}).status,
             200);
}

void TestHostClients::requestHeadersCannotChangeTheStampedAddress()
{
    startHost({u"--public-url"_s, u"https://img.example.test"_s, u"--windows-client"_s, m_zip, u"--trusted-proxy"_s,
               u"127.0.0.0/8"_s});
    const Reply plain = get(QStringLiteral("/client/brenvast-windows-x64.zip"));
    QCOMPARE(plain.status, 200);
    // Each list is one request. Together they try the plain Host header, both styles of forwarding
    // headers, and headers that name a URL or a path prefix.
    const QList<Headers> forged = {
        {{"Host", "localhost:1"}},
        {{"X-Forwarded-Host", "evil.example.test"}, {"X-Forwarded-Proto", "http"}},
        {{"Forwarded", "host=evil.example.test;proto=http"}, {"X-Forwarded-For", "192.0.2.1"}},
        {{"X-Original-URL", "https://evil.example.test/"}, {"X-Forwarded-Prefix", "/evil"}},
    };
    for (const Headers& headers : forged) {
        const Reply answer = get(QStringLiteral("/client/brenvast-windows-x64.zip"), "GET", headers);
        QCOMPARE(answer.status, 200);
        // The tag and the bytes are both compared with the plain answer, so neither a changed zip
        // nor a changed tag alone would pass.
        QCOMPARE(answer.header("ETag"), plain.header("ETag"));
        QVERIFY(answer.body == plain.body);
    }
}

void TestHostClients::theClientIsBuiltAgainOnlyWhenTheZipChanges()
{
    startHost({u"--public-url"_s, u"https://img.example.test"_s, u"--windows-client"_s, m_zip});
    const QByteArray first = get(QStringLiteral("/client/brenvast-windows-x64.zip")).header("ETag");
    QVERIFY(!first.isEmpty());

    // Written again with the same bytes: looked at and built again, but the same download under the same tag.
    const QByteArray same = readFile(m_zip);
    const QString replacement = m_zip + QStringLiteral(".new");
    // Writes the bytes to a file beside the zip and renames it into place. A rename within a
    // folder is one step, so the host sees either the old zip or the complete new one, never a
    // half-written one.
    const auto replace = [&](const QByteArray& bytes) {
        QFile file(replacement);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        QVERIFY(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(m_zip).constData()) == 0);
    };
    // The wait for \"rebuilt: \" is needed: without it the comparison of tags could be made before
    // the host had looked at the new file, and would prove nothing.
    replace(same);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains("rebuilt: "), 15'000);
    QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip")).header("ETag"), first);

    // A new version of the zip: a new tag, and the new entry in the download.
    m_entries.append(Entries::value_type("Brenvast/CHANGES.txt", "1.0.1\r\n"));
    QVERIFY(writeZip(replacement, m_entries));
    QVERIFY(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(m_zip).constData()) == 0);
    // An answer without a tag would end this wait as well, so the status is checked on a new
    // request afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(get(QStringLiteral("/client/brenvast-windows-x64.zip")).header("ETag") != first, 15'000);
    const Reply changed = get(QStringLiteral("/client/brenvast-windows-x64.zip"));
    QCOMPARE(changed.status, 200);
    // Names are stored uncompressed in a zip, so the new entry can be found in the raw body
    // without unpacking it.
    QVERIFY(changed.body.contains("Brenvast/CHANGES.txt"));
    // The old tag no longer matches, so a client that has the old zip gets the new one in full and
    // not a 304.
    QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip"), "GET", {{"If-None-Match", first}}).status, 200);

    // Gone: nothing is offered, and the page no longer links to it.
    QVERIFY(QFile::remove(m_zip));
    QTRY_COMPARE_WITH_TIMEOUT(get(QStringLiteral("/client/brenvast-windows-x64.zip")).status, 404, 15'000);
    QVERIFY(!get(QStringLiteral("/")).body.contains("Windows 客户端"));
}

// \"ZIP\" stands for the path of the generic zip, which does not exist yet when the table is
// filled. The test puts the real path in its place.
void TestHostClients::noClientWithoutTheZipOrAPublicUrl_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("said");

    QTest::addRow("no public URL") << QStringList{u"--windows-client"_s, u"ZIP"_s}
                                   << QByteArray("no Windows client download: it needs --public-url");
    QTest::addRow("no zip") << QStringList{u"--public-url"_s, u"https://img.example.test"_s, u"--windows-client"_s,
                                           u"ZIP.missing"_s}
                            << QByteArray("no Windows client download: ZIP.missing: No such file or directory");
}

void TestHostClients::noClientWithoutTheZipOrAPublicUrl()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, said);
    // Replaced within the strings too, so \"ZIP.missing\" becomes the real path with \".missing\"
    // after it, a file that is not there. The expected message gets the same path.
    arguments.replaceInStrings(QStringLiteral("ZIP"), m_zip);
    said.replace("ZIP", m_zip.toUtf8());
    startHost(arguments);
    const QByteArray log = m_host->output();
    QVERIFY2(log.contains(said), log.constData());
    // The reason must be the only line about the client. A second one could be an offer that
    // contradicts it.
    QCOMPARE(log.count("Windows client"), qsizetype(1));
    QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip")).status, 404);
    QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip"), "HEAD").status, 404);
    const Reply front = get(QStringLiteral("/"));
    QCOMPARE(front.status, 200);
    QVERIFY(!front.body.contains("Windows 客户端"));
}

void TestHostClients::aFifoAtTheZipsPathDoesNotHoldTheStop_data()
{
    QTest::addColumn<bool>("atStart"); // else renamed into place while the host runs
    QTest::newRow("there at start") << true;
    QTest::newRow("renamed into place") << false;
}

// A FIFO at the path would hold whoever opens it until a writer comes: at start the main thread, later the watcher,
// which a stop waits for.
void TestHostClients::aFifoAtTheZipsPathDoesNotHoldTheStop()
{
    QFETCH(bool, atStart);
    const QString fifo = m_files->filePath(QStringLiteral("client.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    if (atStart)
        QVERIFY(::rename(QFile::encodeName(fifo).constData(), QFile::encodeName(m_zip).constData()) == 0);
    // Started without startHost(), whose failed check would leave no result to act on. Here the
    // result is kept in up, so that the stop is still tried and the log shown when the start went
    // wrong.
    m_host = std::make_unique<HostProcess>(m_data->path());
    const bool up = m_host->start({u"--public-url"_s, u"https://img.example.test"_s, u"--windows-client"_s, m_zip});
    if (up && !atStart) {
        // Shows that the host was offering the client before the FIFO took the zip's place, so the
        // 404 at the end is a change and not a start that failed.
        QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip")).status, 200);
        QVERIFY(::rename(QFile::encodeName(fifo).constData(), QFile::encodeName(m_zip).constData()) == 0);
    }
    const QByteArray said = "no Windows client download: " + QFile::encodeName(m_zip) + ": not a regular file";
    // qWaitFor() only reports its result, where a QTRY macro would leave the test at once. The
    // checks wait until the stop has been tried, since that is what the test is about.
    const bool refused = up && QTest::qWaitFor([&] { return m_host->output().contains(said); }, 15'000);
    const int status = up ? get(QStringLiteral("/client/brenvast-windows-x64.zip")).status : 0;

    // The stop the docs promise (5 s), and a little for the process to end.
    m_host->requestStop();
    constexpr int kStopLimitMs = 5'000;
    constexpr int kExitMarginMs = 1'500;
    // The limit comes to 5'000 + 1'500 = 6'500 ms. Checked before the other results, so a host
    // that hangs is reported as that and not as a missing message.
    QVERIFY2(m_host->finished(0, kStopLimitMs + kExitMarginMs), m_host->output().constData());
    QVERIFY2(up && refused, m_host->output().constData());
    QCOMPARE(status, 404);
}

void TestHostClients::anExeThatUnpacksTooLargeIsRefused_data()
{
    QTest::addColumn<bool>("atStart"); // else renamed into place while the host runs
    QTest::newRow("at start") << true;
    QTest::newRow("renamed into place") << false;
}

// Half a MiB of zip that unpacks to 500 MiB is refused from its directory, before anything is unpacked.
void TestHostClients::anExeThatUnpacksTooLargeIsRefused()
{
    QFETCH(bool, atStart);
    // 500 * 1024 * 1024 is 524'288'000, and exactly this number must appear in the host's message.
    // The LL keeps the multiplication in 64 bits.
    constexpr qint64 kExeBytes = 500LL * 1024 * 1024;
    const QString bomb = m_files->filePath(QStringLiteral("bomb.zip"));
    QVERIFY(writeHugeExeZip(bomb, kExeBytes));
    // A small file is part of the case: its size on disk gives no reason to refuse it, so the
    // refusal has to come from the unpacked size.
    QVERIFY2(QFileInfo(bomb).size() < 1024 * 1024, qPrintable(QString::number(QFileInfo(bomb).size())));
    if (atStart)
        QVERIFY(::rename(QFile::encodeName(bomb).constData(), QFile::encodeName(m_zip).constData()) == 0);
    startHost({u"--public-url"_s, u"https://img.example.test"_s, u"--windows-client"_s, m_zip});
    if (!atStart) {
        QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip")).status, 200);
        QVERIFY(::rename(QFile::encodeName(bomb).constData(), QFile::encodeName(m_zip).constData()) == 0);
    }
    const QByteArray said = "no Windows client download: " + QFile::encodeName(m_zip) + ": " + kExeEntry
                            + " unpacks to " + QByteArray::number(kExeBytes) + " bytes, more than the 64 MiB";
    QTRY_VERIFY2_WITH_TIMEOUT(m_host->output().contains(said), m_host->output().constData(), 30'000);
    QCOMPARE(get(QStringLiteral("/client/brenvast-windows-x64.zip")).status, 404);
    // VmHWM is the highest resident memory the process has had, so a large buffer that was freed
    // again still shows. The limit is half the exe, 524'288'000 / 2 / 1024 = 256'000 kB.
    const qint64 peak = m_host->kilobytes("VmHWM:");
    qInfo("host's peak RSS with a zip whose exe unpacks to %lld MiB: %lld kB", kExeBytes / (1024 * 1024), peak);
    // Unpacked, the exe alone would be all of it.
    QVERIFY2(peak > 0 && peak < kExeBytes / 2 / 1024, qPrintable(QString::number(peak)));
}

// Four rows: a socket of the host's own or one handed to it, each with the front page, which needs
// the stamped client to be ready, and with the health answer.
void TestHostClients::theFirstConnectionMeetsTheWholeHost_data()
{
    QTest::addColumn<bool>("activated"); // by systemd-socket-activate, which holds the socket, else listening itself
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expected"); // in the answer
    const QByteArray link = "<a href=\"http://img.example.test/client/brenvast-windows-x64.zip\">Windows 客户端</a>";
    QTest::newRow("its own socket, the front page") << false << QByteArray("/") << link;
    QTest::newRow("its own socket, health") << false << QByteArray("/healthz") << QByteArray("{\"status\":\"ok\"}");
    QTest::newRow("systemd's socket, the front page") << true << QByteArray("/") << link;
    QTest::newRow("systemd's socket, health") << true << QByteArray("/healthz") << QByteArray("{\"status\":\"ok\"}");
}

// A client that connects the moment the port takes connections, by the public name, as a proxy's health check after
// a restart does, meets the host as it will be: no 421 for its own name, the client's link on the page. And the
// service manager hears READY=1 no sooner.
void TestHostClients::theFirstConnectionMeetsTheWholeHost()
{
    QFETCH(bool, activated);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);
    if (activated && QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate")).isEmpty())
        QSKIP("needs systemd-socket-activate");
    // Bound before the host starts, since a message sent to a path that nobody has bound would be
    // lost.
    NotifySocket notify(m_files->filePath(QStringLiteral("notify")));
    QVERIFY(notify.bound());
    const quint16 port = freePort();
    QVERIFY(port != 0);

    // The program is the first element, so that a launcher can simply be put in front of the whole
    // list.
    QStringList arguments{QStringLiteral(BRENVAST_HOST_BINARY),
                          u"--listen"_s,
                          u"127.0.0.1:%1"_s.arg(port),
                          u"--data"_s,
                          m_data->path(),
                          u"--public-url"_s,
                          u"http://img.example.test"_s,
                          u"--windows-client"_s,
                          m_zip};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The host is to send its sd_notify messages to the test's own socket. Under
    // systemd-socket-activate the variable reaches the host only through the -E below.
    env.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path());
    // The launcher listens before the host runs at all. A connection is then taken at once and
    // waits until the host has started, so the first request always arrives during the start.
    if (activated) {
        // It passes on only the variables it is told to.
        QStringList launcher{u"systemd-socket-activate"_s, u"-l"_s, u"127.0.0.1:%1"_s.arg(port)};
        for (const QString& name : {u"NOTIFY_SOCKET"_s, u"ASAN_OPTIONS"_s, u"UBSAN_OPTIONS"_s, u"LSAN_OPTIONS"_s})
            if (env.contains(name))
                launcher << u"-E"_s << name;
        arguments = launcher + arguments;
    }
    QProcess host;
    host.setProcessEnvironment(env);
    // start() takes the list by reference, so it sees the arguments after takeFirst() has removed
    // the program, whichever of the two is evaluated first.
    host.start(arguments.takeFirst(), arguments);
    QVERIFY(host.waitForStarted());
    // This host is not in m_host, so cleanup() knows nothing of it. The guard ends it on every way
    // out, failed checks included, and kills it if it is still running 15 s after being asked to
    // stop.
    const auto stop = qScopeGuard([&] {
        host.terminate();
        if (!waitForEnd(host, 15'000))
            host.kill(), waitForEnd(host);
    });

    // The Host header carries the public name although the connection goes to 127.0.0.1.
    // \"Connection: close\" makes the host end the connection, which is how firstAnswer() knows
    // that the answer is complete.
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: img.example.test\r\nConnection: close\r\n\r\n";
    const QByteArray first = firstAnswer(port, request);
    QVERIFY2(first.startsWith("HTTP/1.1 200 "), first.constData());
    QVERIFY2(first.contains(expected), first.constData());
    QVERIFY(notify.received("READY=1", 30'000));
    // Asked once more after READY=1, so that the answer given during the start and the one from
    // the settled host are held to the same text.
    const QByteArray after = firstAnswer(port, request);
    QVERIFY2(after.startsWith("HTTP/1.1 200 ") && after.contains(expected), after.constData());
}

// Runs curl with what the file says and nothing the test knows better, so a wrong field shows as a
// failed upload. An empty result covers both a curl that did not run and an answer without the
// link; the answer itself goes to reply. Proxies set in the environment are switched off, since
// the host is on loopback.
QString TestHostClients::uploadAsShareX(const QJsonObject& file, QByteArray* reply, const QString& linkKey)
{
    // The request as the file describes it, by hand: its method, URL, file field, arguments and headers.
    QStringList arguments{u"--silent"_s,   u"--show-error"_s, u"--noproxy"_s, u"*"_s,
                          u"--max-time"_s, u"60"_s,           u"--request"_s, file.value(u"RequestMethod").toString()};
    // The \"@\" tells curl to send the contents of the file at that path, not the path as text.
    arguments << u"--form"_s << file.value(u"FileFormName").toString() + u"=@"_s + QStringLiteral(BRENVAST_TEST_IMAGE);
    const QJsonObject fields = file.value(u"Arguments").toObject();
    // --form-string takes the value as it is, where --form would read a leading \"@\" or \"<\" as
    // the name of a file.
    for (auto field = fields.begin(); field != fields.end(); ++field)
        arguments << u"--form-string"_s << field.key() + u"="_s + field.value().toString();
    // A file without this member gives an empty object, and then no header is added. That is the
    // normal case for a host without logins.
    const QJsonObject headers = file.value(u"Headers").toObject();
    for (auto header = headers.begin(); header != headers.end(); ++header)
        arguments << u"--header"_s << header.key() + u": "_s + header.value().toString();
    arguments << file.value(u"RequestURL").toString();
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForStarted() || !waitForEnd(curl, 90'000))
        return {};
    // curl's exit code is not looked at: without --fail it prints the body of a refusal as it does
    // that of a success, and the tests want to read both.
    const QByteArray answer = curl.readAllStandardOutput();
    if (reply)
        *reply = answer;
    // "{json:NAME}": the answer's member of that name.
    const QRegularExpressionMatch path =
        QRegularExpression(QStringLiteral("^\\{json:([A-Za-z]+)\\}$")).match(file.value(linkKey).toString());
    // For example \"{json:imgurl}\" yields the name imgurl, and the answer's member imgurl is the
    // link. A field in another form gives an empty result, and so does an answer without that
    // member.
    if (!path.hasMatch())
        return {};
    return QJsonDocument::fromJson(answer).object().value(path.captured(1)).toString();
}

void TestHostClients::theShareXFileDrivesARealUpload()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("needs curl");
    // Started without a public URL, so the links on the page and in the file must be built on the
    // address the host listens on.
    startHost({});
    QVERIFY(
        get(QStringLiteral("/")).body.contains("<a href=\"" + m_host->base().toUtf8() + "/client/brenvast.sxcu\">"));
    const Reply download = get(QStringLiteral("/client/brenvast.sxcu"));
    QCOMPARE(download.status, 200);
    QCOMPARE(download.header("Content-Disposition"), QByteArray("attachment; filename=\"brenvast.sxcu\""));
    QJsonParseError error;
    const QJsonObject file = QJsonDocument::fromJson(download.body, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);

    // The keys ShareX documents for a custom uploader, and nothing else.
    QStringList keys = file.keys();
    keys.sort();
    // keys was sorted above, so the order in the file does not matter. There is no Headers among
    // them, since without logins the upload has nothing to send along.
    QCOMPARE(keys, (QStringList{u"Arguments"_s, u"Body"_s, u"DeletionURL"_s, u"DestinationType"_s, u"ErrorMessage"_s,
                                u"FileFormName"_s, u"Name"_s, u"RequestMethod"_s, u"RequestURL"_s, u"ThumbnailURL"_s,
                                u"URL"_s, u"Version"_s}));
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(file.value(u"Version").toString()).hasMatch());
    QCOMPARE(file.value(u"DestinationType").toString(), QStringLiteral("ImageUploader"));
    QCOMPARE(file.value(u"RequestMethod").toString(), QStringLiteral("POST"));
    QCOMPARE(file.value(u"RequestURL").toString(), m_host->base() + QStringLiteral("/api/image.ali"));
    QCOMPARE(file.value(u"Body").toString(), QStringLiteral("MultipartFormData"));
    QCOMPARE(file.value(u"FileFormName").toString(), QStringLiteral("Filedata"));
    QCOMPARE(file.value(u"Arguments").toObject(), (QJsonObject{{u"file"_s, u"multipart"_s}}));
    QCOMPARE(file.value(u"URL").toString(), QStringLiteral("{json:imgurl}"));
    QCOMPARE(file.value(u"ThumbnailURL").toString(), QStringLiteral("{json:thumb}"));
    QCOMPARE(file.value(u"ErrorMessage").toString(), QStringLiteral("{json:msg}"));

    const QString link = uploadAsShareX(file);
    QVERIFY2(link.startsWith(m_host->base() + QStringLiteral("/i/")), qPrintable(link));
    // get() puts the base in front of its path itself, so the base is cut off the link first.
    const Reply image = get(link.mid(m_host->base().size()));
    QCOMPARE(image.status, 200);
    // The image must come back byte for byte as it was uploaded.
    QCOMPARE(image.body, readFile(QStringLiteral(BRENVAST_TEST_IMAGE)));
    // The thumbnail that ShareX shows in its history.
    const QString thumb = uploadAsShareX(file, nullptr, u"ThumbnailURL"_s);
    // This is a second upload of the same image, yet the thumbnail is expected under the name from
    // the first link. The check therefore also relies on equal bytes getting an equal name.
    QCOMPARE(thumb, m_host->base() + QStringLiteral("/thumb/") + link.mid(link.lastIndexOf(u'/') + 1));
    const Reply thumbnail = get(thumb.mid(m_host->base().size()));
    QCOMPARE(thumbnail.status, 200);
    QCOMPARE(thumbnail.header("Content-Type"), QByteArray("image/webp"));
    // A WebP file is a RIFF container, so its first four bytes are these letters.
    QVERIFY(thumbnail.body.startsWith("RIFF"));
}

void TestHostClients::withLoginsTheShareXFileAsksForOneAndHoldsIt()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("needs curl");
    const QString users = m_files->filePath(QStringLiteral("users"));
    QFile usersFile(users);
    QVERIFY(usersFile.open(QIODevice::WriteOnly));
    // One user to a line, as name:hash. bob is not used until the end, where a right login is
    // needed that the host has not seen yet.
    usersFile.write(kUser + ":" + hashOf(kPassword) + "\nbob:" + hashOf("bob's") + "\n");
    usersFile.close();
    startHost({u"--users"_s, users});
    QVERIFY(get(QStringLiteral("/")).body.contains("文件里存有为它生成的令牌，不含密码"));

    // Basic authentication sends user:password in base64. The password is encoded from its UTF-8
    // bytes, the same ones that were hashed for the users file.
    const QByteArray login = "Basic " + (kUser + ":" + kPassword).toBase64();
    const Reply anonymous = get(QStringLiteral("/client/brenvast.sxcu"));
    QCOMPARE(anonymous.status, 401);
    QVERIFY(anonymous.header("WWW-Authenticate").startsWith("Basic realm="));
    QVERIFY(!anonymous.body.contains("Authorization"));
    // The first of the failed logins that the loop at the end of this test counts on.
    const Reply wrong = get(QStringLiteral("/client/brenvast.sxcu"), "GET",
                            {{"Authorization", "Basic " + (kUser + ":wrong").toBase64()}});
    QCOMPARE(wrong.status, 401);

    const Reply download = get(QStringLiteral("/client/brenvast.sxcu"), "GET", {{"Authorization", login}});
    QCOMPARE(download.status, 200);
    // The file holds a token of one user, so no cache may keep it, unlike the Windows zip, which
    // is the same for everyone and may be cached for an hour.
    QCOMPARE(download.header("Cache-Control"), QByteArray("no-store, private"));
    const QJsonObject file = QJsonDocument::fromJson(download.body).object();
    // A token made for the file, never the password.
    const QString authorization = file.value(u"Headers").toObject().value(u"Authorization").toString();
    QVERIFY2(QRegularExpression(u"^Bearer bvt_[A-Za-z0-9_-]{43}$"_s).match(authorization).hasMatch(),
             qPrintable(authorization));
    QCOMPARE(file.value(u"Headers").toObject().size(), 1);
    // mid(6) drops \"Basic \" and leaves the base64 of user and password. Both forms are looked
    // for, since either would give the password away.
    QVERIFY(!download.body.contains(login.mid(6)) && !download.body.contains(kPassword));
    QCOMPARE(file.value(u"DeletionURL").toString(), u"{json:delete}"_s);
    QCOMPARE(file.value(u"ErrorMessage").toString(), u"{json:msg}"_s);

    // The token alone has to be enough here: curl gets just the headers from the file and not the
    // login used for the download.
    const QString link = uploadAsShareX(file);
    QVERIFY2(link.startsWith(m_host->base() + QStringLiteral("/i/")), qPrintable(link));
    QCOMPARE(get(link.mid(m_host->base().size())).body, readFile(QStringLiteral(BRENVAST_TEST_IMAGE)));

    // Without the file's header the same upload is refused, and its error is where the file says to look.
    QJsonObject withoutLogin = file;
    withoutLogin.remove(u"Headers");
    QByteArray refused;
    // An empty link means the upload was refused. The body is kept in refused, because the message
    // must be in msg, the member that ErrorMessage names.
    QVERIFY(uploadAsShareX(withoutLogin, &refused).isEmpty());
    QCOMPARE(QJsonDocument::fromJson(refused).object().value(u"msg").toString(), QStringLiteral("需要登录"));

    // Guesses for the file count as failed logins, as for uploads: past the limit a login not seen before is turned
    // away unchecked, right or not.
    for (int guess = 1; guess < kFailedLoginsAMinute; ++guess) // the wrong password above was the first
        QCOMPARE(get(QStringLiteral("/client/brenvast.sxcu"), "GET",
                     {{"Authorization", "Basic " + (kUser + ":guess" + QByteArray::number(guess)).toBase64()}})
                     .status,
                 401);
    // The login is right, but bob has not logged in before and five failures came from this
    // client, so the answer is 429. alice would not do here, as her login was accepted earlier.
    const Reply locked = get(QStringLiteral("/client/brenvast.sxcu"), "GET",
                             {{"Authorization", "Basic " + QByteArray("bob:bob's").toBase64()}});
    QCOMPARE(locked.status, 429);
    QVERIFY(!locked.body.contains("Authorization"));
}

// The guiless main gives the test a QCoreApplication, which is enough for the network and the
// processes and needs no display.
QTEST_GUILESS_MAIN(TestHostClients)
#include "tst_host_clients.moc"
