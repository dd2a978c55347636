// brenvast-host as it runs in public, as a real process on loopback: the client named by trusted proxies, logins from
// a password file, upload rate, pixel and store limits, taking images down, health and metrics, and the real window
// against a host that wants a login.
#include "HostProcess.h"
#include "ImageSamples.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "MultipartForm.h"
#include "ProcessEnd.h"
#include "Unit1.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <crypt.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

namespace {
using Headers = QList<QPair<QByteArray, QByteArray>>;

// What one request came back with, whichever way it was sent. The status stays 0 when no HTTP
// answer arrived at all, for instance after a refused connection, so comparing it with an expected
// code fails instead of passing by chance.
struct Answer {
    int status = 0;
    QByteArray body;
    // Null in the answers that curlAs builds, so headers can be read only from answers of upload,
    // uploadAddress and get. Its body has been read into the field above by then and cannot be
    // read from it a second time.
    QNetworkReply* reply = nullptr; // owned by the test's manager
    // A body that is not a JSON object parses to an empty object, so message() then gives an empty
    // string and the test's own check reports it.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString message() const { return json().value(QStringLiteral("msg")).toString(); }
};

// A PNG of this many bytes (57 at least) that claims the given size, its image data the fill: chunks that the metadata
// filter can follow.
QByteArray png(quint32 width, quint32 height, int size = 300, char fill = 'p')
{
    // PNG stores both sides as 32-bit numbers, highest byte first, which the shifts 24, 16, 8 and
    // 0 produce: 100,000 is 0x000186A0 and becomes the bytes 00 01 86 A0.
    QByteArray header;
    for (const quint32 side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header += char((side >> shift) & 0xFF);
    // The 57 is all that is not image data: 8 bytes of signature, 25 for the IHDR chunk (13 of
    // content and 12 of length, type and checksum), 12 around the IDAT content and 12 for the
    // empty IEND. A size of 300 therefore leaves 243 fill bytes. The explicit lengths 8 and 5 keep
    // the zero bytes that a plain C string would end at.
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header + QByteArray("\x08\x02\0\0\0", 5))
           + pngChunk("IDAT", QByteArray(size - 57, fill)) + pngChunk("IEND", {});
}

// A password hash made by the system's libcrypt, as htpasswd -B or mkpasswd would.
QByteArray hashOf(const QByteArray& password, const char* scheme, unsigned long cost = 0)
{
    // libcrypt writes the whole setting here: the scheme's prefix, the cost and a random salt,
    // which it takes from the system because no random bytes are passed. A cost of 0 asks for the
    // scheme's default. For bcrypt the cost is an exponent: 4 means 16 rounds, 14 means 16,384.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(scheme, cost, nullptr, 0, salt, sizeof salt))
        qFatal("no salt for %s", scheme);
    // crypt_r returns a pointer into this local structure. The conversion to QByteArray copies the
    // text before the structure goes out of scope, so the return type must not become a bare
    // pointer.
    crypt_data data{};
    return crypt_r(password.constData(), salt, &data);
}

QByteArray basic(const QByteArray& user, const QByteArray& password)
{
    // The name ends at the first colon, so a user name must not contain one, while a password may.
    // Both are byte arrays, so a NUL inside the password is encoded along with the rest.
    return "Basic " + (user + ':' + password).toBase64();
}

// Clients as users of this machine: the test's own, and another one's (nobody's).
constexpr int kOurselves = -1;
// The number also stands as text in the log line that anotherUsersClientIsRefused waits for, so
// both have to change together.
constexpr int kOtherUser = 65534;

// setpriv's arguments that run what follows as that user, with no group of ours.
QStringList asUser(int uid)
{
    // The closing "--" ends setpriv's own options, so that the options of the command appended
    // behind it reach that command. Taking on another uid and gid this way needs root, which the
    // tests that use it check first.
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
            QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

// Sends these bytes to the port on 127.0.0.1 from a child process that runs as this user, ends its sending, and closes
// once the other side has taken that in: what is left of its socket is then no process's, only the kernel's time-wait
// remnant, which the kernel reports as uid 0. The child's exit code; 0 when all went out.
int sendAndCloseAs(int uid, quint16 port, const QByteArray& bytes)
{
    // The address is complete before the fork, so the child has nothing left to prepare and can go
    // straight to its system calls.
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 200,000,000 ns are 0.2 s. The child pauses this long between ending its sending and closing
    // its socket, which gives the host's kernel time to acknowledge everything even though the
    // host process itself is stopped.
    constexpr timespec kAcknowledged{0, 200'000'000};
    const pid_t child = ::fork();
    // The child leaves through _exit on each path, so it neither runs the test's destructors nor
    // flushes buffers it inherited. Its codes tell the failed step: 1 for changing the user, 2 for
    // connecting, 3 for writing.
    if (child == 0) {
        // System calls only from here: the test's other threads do not exist in the child.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid_t(uid)) != 0)
            ::_exit(1);
        // By now the child has become the other user. Groups and gid had to be changed before the
        // uid, because after setuid the process no longer has the right to change them. The socket
        // is created only afterwards, so the kernel records the new uid as its owner.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0)
            ::_exit(2);
        // write may take fewer bytes than it is offered, so the loop goes on from where the last
        // one stopped. constData neither copies nor allocates, which matters in a child forked
        // from a process with several threads.
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t wrote = ::write(fd, bytes.constData() + sent, std::size_t(bytes.size() - sent));
            if (wrote <= 0)
                ::_exit(3);
            sent += wrote;
        }
        ::shutdown(fd, SHUT_WR);
        ::nanosleep(&kAcknowledged, nullptr);
        ::close(fd);
        ::_exit(0);
    }
    // Only the parent gets here. A negative pid means that the fork failed and there is no child
    // to wait for.
    if (child < 0)
        return -1;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the test's event loop keeps
    // turning between the polls. After 10 s the child is killed, and the blocking waitpid collects
    // it so that no zombie stays behind.
    if (!QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10'000)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    // A child ended by a signal has no exit code. It is reported as -1, like a failed fork and a
    // timeout, and so can't be taken for the 0 of a complete send.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int storedImages(const QString& data)
{
    // A folder that does not exist yet lists as empty and counts as 0, so this can also be asked
    // before the first upload. Folders inside it are not counted.
    return int(QDir(data + QStringLiteral("/i")).entryList(QDir::Files).size());
}
} // namespace

// Each private slot is a test that QtTest runs between init and cleanup, once for each row of its
// _data function if it has one. Most tests start a real host through startHost, talk to it through
// the helpers below, and judge it by status codes, its log and the files in its data folder. The
// helpers are no slots, so QtTest does not run them as tests.
class TestHostPublic : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void trustedProxiesNameTheClient_data();
    void trustedProxiesNameTheClient();
    void logins_data();
    void logins();
    void weakPasswordSchemesStopTheStart_data();
    void weakPasswordSchemesStopTheStart();
    void passwordFileChangesWithoutARestart();
    void revokingALoginFailsClosed_data();
    void revokingALoginFailsClosed();
    void repeatedFailedLoginsAreRefused();
    void failedLoginsCountPerClient_data();
    void failedLoginsCountPerClient();
    void loginChecksLeaveServingFree();
    void aStopEndsInTimeWhileLoginsAreChecked();
    void aFullLoginQueueAnswers503_data();
    void aFullLoginQueueAnswers503();
    void aTrustedProxyIsNotOneClient();
    void uploadRatePerClient();
    void anIPv6NetworkSharesOneUploadBudget();
    void pixelBombsAreRefused_data();
    void pixelBombsAreRefused();
    void theRemovedAllowOriginSaysWhy();
    void aWildcardListenAddressNeedsAPublicUrl_data();
    void aWildcardListenAddressNeedsAPublicUrl();
    void thePublicUrlIsTheStartOfALinkAndNothingElse_data();
    void thePublicUrlIsTheStartOfALinkAndNothingElse();
    void failedLoginsOfLongNamesTakeLittleMemory();
    void storeSizeLimit();
    void uploadsAtOnceStayWithinTheStoreSize();
    void removedImagesAreGoneAndStayGone();
    void cachesMayBeToldToKeepImagesForLess();
    void anUploadRightAfterATakedownIsRefused();
    void takedownsHoldWhateverTheBlockListLooksLike_data();
    void takedownsHoldWhateverTheBlockListLooksLike();
    void removeSaysWhatItDid_data();
    void removeSaysWhatItDid();
    void healthFollowsTheStore();
    void metricsCountWhatHappened();
    void onlyOurNamesAreAnswered_data();
    void onlyOurNamesAreAnswered();
    void anotherUsersClientIsRefused_data();
    void anotherUsersClientIsRefused();
    void aClosedClientSocketHasNoOwner();
    void ownerOnlyNeedsALoopbackAddress();
    void theWindowLogsInToTheHost_data();
    void theWindowLogsInToTheHost();
    void theWindowShowsWhyTheHostRefused();

private:
    void startHost(const QStringList& extra = {});
    Answer upload(const QByteArray& bytes, const Headers& headers = {});
    // Sends an upload without waiting for its answer.
    QNetworkReply* postUpload(const QByteArray& bytes, const Headers& headers = {});
    Answer uploadAddress(const QString& address);
    Answer get(const QString& url);
    // curl, sending from another loopback address; its status code.
    int curlStatus(const QString& from, const QStringList& arguments);
    // brenvast-host remove on the test's data folder, through sh for its umask: exit code, stdout and stderr.
    std::tuple<int, QByteArray, QByteArray> removeIds(const QStringList& ids,
                                                      const QString& umask = QStringLiteral("022"));
    QString writeUsers(const QByteArray& lines);
    // curl run as this user (kOurselves: as the test runs), with the input on its stdin: the status and the body.
    Answer curlAs(int uid, const QStringList& arguments, const QByteArray& input = {});

    // Shared by the tests for as long as the object lives. It keeps connections open for reuse,
    // which is why startHost and cleanup both drop them when the host changes.
    QNetworkAccessManager m_network;
    // The host's data folder. It is declared before m_host because members are destroyed in
    // reverse order: the host object goes first, then the folder it works in.
    std::unique_ptr<QTemporaryDir> m_data;
    // Files that the test itself writes, such as uploads and the password file. They are kept
    // apart from the data folder so that they never show up among what the host has stored.
    std::unique_ptr<QTemporaryDir> m_files;
    // Null in tests that expect the start to fail; those use a local HostProcess, since startHost
    // treats a failed start as a test failure.
    std::unique_ptr<HostProcess> m_host;
    // Start of the running host's addresses, set by startHost once the host is up. It keeps its
    // value after m_host is reset.
    QString m_base;
};

// Runs before each data row too, so no stored image, block list or password file passes from one
// row to the next.
void TestHostPublic::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_files = std::make_unique<QTemporaryDir>();
}

void TestHostPublic::cleanup()
{
    // Connections kept open belong to the host that is about to end; the next test must not send
    // its first request over one of them. Then the host goes before its data folder, so that it
    // does not lose the folder while it still runs.
    m_network.clearConnectionCache();
    m_host.reset();
    m_data.reset();
    m_files.reset();
}

void TestHostPublic::startHost(const QStringList& extra)
{
    m_network.clearConnectionCache();
    m_host = std::make_unique<HostProcess>(m_data->path());
    // On failure this returns before m_base is set, and shows the host's own output as the reason.
    QVERIFY2(m_host->start(extra), m_host->output().constData());
    m_base = m_host->base();
}

Answer TestHostPublic::upload(const QByteArray& bytes, const Headers& headers)
{
    QNetworkReply* reply = postUpload(bytes, headers);
    // The reply may have finished before the spy exists, and a spy doesn't record earlier signals,
    // so the state is asked first and the wait begins only if it is still open. A timeout ends the
    // whole program through qFatal, because QVERIFY returns without a value and cannot be used in
    // a function that gives back an Answer.
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("upload did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

QNetworkReply* TestHostPublic::postUpload(const QByteArray& bytes, const Headers& headers)
{
    // Every upload overwrites the same file. Tests that have several posts under way at once send
    // the same bytes each time; uploadsAtOnceStayWithinTheStoreSize needs different ones and
    // therefore writes a file for each.
    const QString path = m_files->filePath(QStringLiteral("upload.png"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write a file to upload");
    // Closing flushes what was written. The form is given only the path, so it would otherwise
    // find a file that is still incomplete.
    file.close();
    MultipartForm form; // the window's own form, byte for byte
    // addFile returns something that counts as true when it failed, so the condition is not
    // inverted.
    if (form.addFile(QStringLiteral("Filedata"), path, QStringLiteral("image/png")))
        qFatal("cannot read a file to upload");
    form.addText(QStringLiteral("file"), QStringLiteral("multipart"));
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.ali")));
    // The header carries the boundary that separates the parts, so it has to come from the same
    // form as the body.
    request.setRawHeader("Content-Type", form.contentType());
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return m_network.post(request, form.takeBody());
}

Answer TestHostPublic::uploadAddress(const QString& address)
{
    // Here the host gets an address to fetch instead of the image's bytes. There is no file part,
    // only the text field, and the request goes to another upload path than postUpload's.
    MultipartForm form;
    form.addText(QStringLiteral("imgurl"), address);
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.jd")));
    request.setRawHeader("Content-Type", form.contentType());
    QNetworkReply* reply = m_network.post(request, form.takeBody());
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("upload did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

Answer TestHostPublic::get(const QString& url)
{
    // Refusals such as 404 or 410 finish the reply with an error, but their status and body can
    // still be read, so get treats them like any other answer.
    QNetworkReply* reply = m_network.get(QNetworkRequest(QUrl(url)));
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("request did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply};
}

int TestHostPublic::curlStatus(const QString& from, const QStringList& arguments)
{
    // Without curl the result is -1, which is no HTTP status, so a comparison with an expected
    // code fails clearly.
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        return -1;
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                           QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("--interface"), from}
                   + arguments);
    curl.waitForFinished(30'000);
    // No connection prints 000 and a timeout prints nothing; both convert to 0.
    return curl.readAllStandardOutput().toInt();
}

Answer TestHostPublic::curlAs(int uid, const QStringList& arguments, const QByteArray& input)
{
    QStringList command = QStringList{QStringLiteral("curl"),       QStringLiteral("-q"),
                                      QStringLiteral("-sS"),        QStringLiteral("--globoff"),
                                      QStringLiteral("--max-time"), QStringLiteral("20"),
                                      QStringLiteral("-w"),         QStringLiteral("\n%{http_code}")}
                          + arguments;
    if (uid != kOurselves)
        command = asUser(uid) + command;
    QProcess curl;
    // start takes the list by reference, so it sees it without its first entry whichever argument
    // is evaluated first. With another user that entry is setpriv, otherwise curl.
    curl.start(command.takeFirst(), command);
    curl.write(input);
    // curl reads a form part named "@-" until its stdin ends, so without this it would wait for
    // more. Bytes still buffered are written before the channel closes.
    curl.closeWriteChannel();
    if (!waitForEnd(curl, 30'000))
        qFatal("curl did not end");
    const QByteArray out = curl.readAllStandardOutput();
    // The status consists of digits only, so the last line break in the output is always the one
    // that -w added, even if the body is an image with line breaks of its own. A body of
    // {"msg":"x"} with status 403 arrives as that text, a line break and 403.
    const qsizetype cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(cut)};
}

QString TestHostPublic::writeUsers(const QByteArray& lines)
{
    // The path stays the same for the whole test, so a second call rewrites the very file that a
    // running host was given with --users.
    const QString path = m_files->filePath(QStringLiteral("users"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(lines) != lines.size())
        qFatal("cannot write the password file");
    return path;
}

void TestHostPublic::trustedProxiesNameTheClient_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("forwardedFor");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("logged"); // the client the log names
    const QStringList allow{QStringLiteral("--allow-upload-from"), QStringLiteral("203.0.113.0/24")};
    const QStringList oneProxy = allow + QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")};
    const QStringList twoProxies =
        allow + QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32,10.0.0.0/8")};
    QTest::newRow("through the proxy, allowed")
        << oneProxy << QByteArray("203.0.113.9") << 200 << QByteArray("203.0.113.9");
    QTest::newRow("through the proxy, not allowed")
        << oneProxy << QByteArray("198.51.100.7") << 403 << QByteArray("198.51.100.7");
    QTest::newRow("spoofed left of the proxy's own entry")
        << oneProxy << QByteArray("203.0.113.9, 198.51.100.7") << 403 << QByteArray("198.51.100.7");
    QTest::newRow("through two proxies") << twoProxies << QByteArray("198.51.100.7, 203.0.113.9, 10.1.2.3") << 200
                                         << QByteArray("203.0.113.9");
    QTest::newRow("an untrusted peer's header is ignored")
        << allow << QByteArray("203.0.113.9") << 403 << QByteArray("127.0.0.1");
    // An unreadable last entry does not send the search on to the allowed address on its left. The
    // client counts as unknown, is logged as "?" and refused.
    QTest::newRow("not an address makes the client unknown")
        << oneProxy << QByteArray("203.0.113.9, bogus") << 403 << QByteArray("?");
    // Forms that proxies write; what still cannot be read is never the proxy's own loopback.
    const QStringList loopbackOnly{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")};
    QTest::newRow("an address with a port")
        << loopbackOnly << QByteArray("203.0.113.7:4711") << 403 << QByteArray("203.0.113.7");
    QTest::newRow("IPv6 in brackets") << loopbackOnly << QByteArray("[2001:db8::7]") << 403
                                      << QByteArray("2001:db8::7");
    QTest::newRow("IPv6 in brackets with a port")
        << loopbackOnly << QByteArray("[2001:db8::7]:4711") << 403 << QByteArray("2001:db8::7");
    QTest::newRow("unknown") << loopbackOnly << QByteArray("unknown") << 403 << QByteArray("?");
    QTest::newRow("an obfuscated name") << loopbackOnly << QByteArray("_hidden") << 403 << QByteArray("?");
    // A colon with no port behind it makes the whole entry unreadable; the address in front of it
    // is not rescued.
    QTest::newRow("a port alone") << loopbackOnly << QByteArray("203.0.113.7:") << 403 << QByteArray("?");
    // The port is cut off before the address is compared with the allowed network, and the log
    // shows it without the port.
    QTest::newRow("an allowed address with a port")
        << oneProxy << QByteArray("203.0.113.9:4711") << 200 << QByteArray("203.0.113.9");
}

void TestHostPublic::trustedProxiesNameTheClient()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(int, status);
    QFETCH(QByteArray, logged);
    startHost(options);

    QCOMPARE(upload(png(2, 2), {{"X-Forwarded-For", forwardedFor}}).status, status);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains(logged + " POST /api/image.ali " + QByteArray::number(status)),
                             5'000);
}

void TestHostPublic::logins_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::addRow("no credentials") << QByteArray() << 401;
    QTest::addRow("a wrong password") << basic("bcrypt", "wrong") << 401;
    // An unknown name gets the same 401 as a wrong password, so the status doesn't tell which
    // names exist.
    QTest::addRow("an unknown user") << basic("nobody", "secret") << 401;
    QTest::addRow("bcrypt") << basic("bcrypt", "secret") << 200;
    QTest::addRow("yescrypt") << basic("yescrypt", "secret") << 200;
    // This password has characters outside ASCII and a space. Its bytes must reach the hash
    // function unchanged, in the UTF-8 that the challenge asks for.
    QTest::addRow("SHA-512 crypt") << basic("sha512", "密码 secret") << 200;
    // The scheme's name is not case-sensitive; the password is all of its bytes.
    QTest::addRow("basic, lower case") << "basic " + QByteArray("bcrypt:secret").toBase64() << 200;
    QTest::addRow("BASIC, upper case, two spaces") << "BASIC  " + QByteArray("bcrypt:secret").toBase64() << 200;
    // The length 11 covers "secret", the NUL and "more". crypt works on C strings, which end at
    // the first NUL, so a host that passed these bytes on unchecked would compare "secret" alone
    // and let the login through.
    QTest::addRow("the right password, a NUL and more") << basic("bcrypt", QByteArray("secret\0more", 11)) << 401;
    QTest::addRow("no colon") << "Basic " + QByteArray("bcrypt").toBase64() << 401;
    QTest::addRow("not base64") << QByteArray("Basic %%%%") << 401;
    QTest::addRow("another scheme") << QByteArray("Bearer abc") << 401;
}

void TestHostPublic::logins()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    // Each user is named after the scheme of the hash, so a failing row tells at once which scheme
    // is concerned. The comment line in front also shows that such lines are skipped.
    const QString users = writeUsers("# users\nbcrypt:" + hashOf("secret", "$2b$") + "\nyescrypt:"
                                     + hashOf("secret", "$y$") + "\nsha512:" + hashOf("密码 secret", "$6$") + "\n");
    startHost({QStringLiteral("--users"), users});

    Headers headers;
    // The first row has to send no Authorization header at all, which is not the same as sending
    // an empty one.
    if (!authorization.isEmpty())
        headers << qMakePair(QByteArray("Authorization"), authorization);
    const Answer answer = upload(png(3, 3), headers);

    QCOMPARE(answer.status, status);
    // Every refusal has to carry a message that the window can show, not just a status.
    QVERIFY(!answer.message().isEmpty() || status == 200);
    if (status == 401)
        QCOMPARE(answer.reply->rawHeader("WWW-Authenticate"),
                 QByteArray(R"(Basic realm="brenvast-host", charset="UTF-8")"));
    if (status == 200) // reading stays public
        QCOMPARE(get(answer.json().value(QStringLiteral("imgurl")).toString()).status, 200);
}

void TestHostPublic::weakPasswordSchemesStopTheStart_data()
{
    QTest::addColumn<QByteArray>("hash");
    QTest::addRow("plain text") << QByteArray("secret");
    QTest::addRow("Apache MD5") << QByteArray("$apr1$ab12cd34$0123456789abcdefghijkl");
    QTest::addRow("crypt/DES") << QByteArray("abJnggxhB/yWI");
    QTest::addRow("SHA-1") << QByteArray("{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=");
}

void TestHostPublic::weakPasswordSchemesStopTheStart()
{
    QFETCH(QByteArray, hash);
    // The first line is a good one, to show that a single bad line is enough to stop the start.
    // The bad user stands on the second line, which is why the output must contain ":2:".
    const QString users = writeUsers("good:" + hashOf("secret", "$2b$") + "\nweak:" + hash + "\n");
    HostProcess host(m_data->path());
    QVERIFY(!host.start({QStringLiteral("--users"), users}));
    // A password file that cannot be used ends the host with 1, while options it can't accept end
    // it with 2, as the tests of --allow-origin and --public-url check.
    QCOMPARE(host.exitCode(), 1);
    QVERIFY2(host.output().contains(":2: the password of 'weak' uses") && host.output().contains("too weak"),
             host.output().constData());
}

void TestHostPublic::passwordFileChangesWithoutARestart()
{
    const QByteArray first = "first:" + hashOf("one", "$2b$") + "\n";
    const QString users = writeUsers(first);
    startHost({QStringLiteral("--users"), users});
    QCOMPARE(upload(png(4, 4), {{"Authorization", basic("second", "two")}}).status, 401);

    // Told with a hang-up.
    writeUsers(first + "second:" + hashOf("two", "$y$") + "\n");
    // The signal is handled at some later moment in the other process. Waiting for its log line
    // makes sure that the new file has been read before the next login is tried.
    m_host->signal(SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains("hang-up: read"), 5'000);
    QCOMPARE(upload(png(4, 5), {{"Authorization", basic("second", "two")}}).status, 200);

    // Or seen by its change time alone; the first user is gone.
    QTest::qWait(1'100);
    // More than a second has passed since the last write, so the change time differs even where it
    // is kept in whole seconds.
    writeUsers("third:" + hashOf("three", "$6$") + "\n");
    QTRY_COMPARE_WITH_TIMEOUT(upload(png(4, 6), {{"Authorization", basic("third", "three")}}).status, 200, 5'000);
    // The file replaces the earlier users rather than adding to them, so a login that worked
    // before the change must now fail.
    QCOMPARE(upload(png(4, 7), {{"Authorization", basic("first", "one")}}).status, 401);
}

void TestHostPublic::revokingALoginFailsClosed_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("logged");
    // At the start such a line stops the host, but a running host can't be stopped by it. It
    // reports the line and still applies the rest, above all the missing first user.
    QTest::addRow("first removed while a weak line is added") << "weak line" << QByteArray("too weak");
    QTest::addRow("the file deleted") << "deleted" << QByteArray("no one may log in");
    // bcrypt hashes all have the same length, so replacing the hash of "one" with that of "uno"
    // leaves the file size unchanged, and touch restores the modification time. A host that
    // compares only these two would go on accepting the old password.
    QTest::addRow("a new hash that keeps the size and the time") << "same time" << QByteArray();
}

// A change that takes a login away applies, whatever else is wrong with it.
void TestHostPublic::revokingALoginFailsClosed()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, logged);
    const QByteArray second = "second:" + hashOf("two", "$2b$") + "\n";
    const QString users = writeUsers("first:" + hashOf("one", "$2b$") + "\n" + second);
    startHost({QStringLiteral("--users"), users});
    // The login has to work first; otherwise the 401 after the change would prove nothing.
    QCOMPARE(upload(png(4, 8), {{"Authorization", basic("first", "one")}}).status, 200);

    if (change == QLatin1String("weak line")) {
        writeUsers(second + "third:$apr1$ab12cd34$0123456789abcdefghijkl\n");
    } else if (change == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(users));
    } else {
        // touch keeps the time to the nanosecond, as an editor or a copy that keeps times would.
        const QString times = m_files->filePath(QStringLiteral("times"));
        // The old time is first copied to a helper file, because rewriting the password file
        // changes it. The second touch copies it back.
        QCOMPARE(QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-r"), users, times}), 0);
        writeUsers("first:" + hashOf("uno", "$2b$") + "\n" + second);
        QCOMPARE(QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-r"), times, users}), 0);
    }
    // The host may notice the change only after a moment, so the login is tried again until it is
    // refused. The macro evaluates its expression more than once, and each time sends a new
    // upload.
    QTRY_COMPARE_WITH_TIMEOUT(upload(png(4, 9), {{"Authorization", basic("first", "one")}}).status, 401, 5'000);
    QVERIFY2(m_host->output().contains(logged), m_host->output().constData());
    // The rest of the file still counts.
    QCOMPARE(upload(png(4, 10), {{"Authorization", basic("second", "two")}}).status,
             change == QLatin1String("deleted") ? 401 : 200);
}

void TestHostPublic::repeatedFailedLoginsAreRefused()
{
    // Five wrong guesses are each answered with 401. The sixth try has the right password and
    // still gets 429: once the limit is reached, the login is refused whether or not it would be
    // correct.
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$") + "\n")});
    for (int i = 0; i < 5; ++i)
        QCOMPARE(upload(png(5, 5), {{"Authorization", basic("ming", "guess")}}).status, 401);
    const Answer refused = upload(png(5, 5), {{"Authorization", basic("ming", "right")}});
    QCOMPARE(refused.status, 429);
    QVERIFY(refused.reply->rawHeader("Retry-After").toInt() > 0);
}

void TestHostPublic::failedLoginsCountPerClient_data()
{
    QTest::addColumn<QList<QByteArray>>("guessesFrom"); // X-Forwarded-For of each wrong guess
    QTest::addColumn<QByteArray>("then");
    QTest::addColumn<int>("status");
    // The sixth guess is wrong in every row. A 429 means that it was added to the first five, a
    // 401 that it was counted for a client of its own.
    QTest::newRow("one IPv4 address") << QList<QByteArray>(5, "198.51.100.7") << QByteArray("198.51.100.7") << 429;
    QTest::newRow("another IPv4 address") << QList<QByteArray>(5, "198.51.100.7") << QByteArray("198.51.100.8") << 401;
    // The five addresses and 2001:db8::ffff:1 share their first 64 bits, 2001:db8:0:0, and count
    // as one client. Counted singly, each would have only one failure and the last try would get
    // 401.
    QTest::newRow("one IPv6 /64") << QList<QByteArray>{"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4",
                                                       "2001:db8::5"}
                                  << QByteArray("2001:db8::ffff:1") << 429;
    // The fourth group is 1 instead of 0, which makes this another /64 with no failures yet.
    QTest::newRow("another IPv6 /64") << QList<QByteArray>(5, "2001:db8::1") << QByteArray("2001:db8:0:1::1") << 401;
}

void TestHostPublic::failedLoginsCountPerClient()
{
    QFETCH(QList<QByteArray>, guessesFrom);
    QFETCH(QByteArray, then);
    QFETCH(int, status);
    // Cost 4 is the lowest that bcrypt allows, so the guesses take hardly any time. The trusted
    // proxy setting lets the one test process appear under many client addresses.
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$", 4) + "\n"),
               QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")});
    for (const QByteArray& from : guessesFrom)
        QCOMPARE(upload(png(5, 5), {{"Authorization", basic("ming", "guess")}, {"X-Forwarded-For", from}}).status, 401);
    QCOMPARE(upload(png(5, 5), {{"Authorization", basic("ming", "guess")}, {"X-Forwarded-For", then}}).status, status);
}

void TestHostPublic::loginChecksLeaveServingFree()
{
    // Each check of this cost takes a core for a second or more: on the serving threads, four of them would hold up
    // every other request until one is done.
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$", 14) + "\n")});
    std::vector<QNetworkReply*> guesses;
    for (int i = 0; i < 4; ++i)
        guesses.push_back(postUpload(png(5, 5), {{"Authorization", basic("ming", "guess " + QByteArray::number(i))}}));
    QTest::qWait(300); // the checks are under way

    // A manager of its own gives the health request its own connection, so it cannot end up
    // waiting behind the uploads inside the test.
    QNetworkAccessManager other;
    QNetworkReply* health = other.get(QNetworkRequest(QUrl(m_base + QStringLiteral("/healthz"))));
    QTRY_VERIFY_WITH_TIMEOUT(health->isFinished(), 60'000);
    QCOMPARE(health->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The order counts here, not a time: health must be answered while all four guesses are still
    // open. That holds on a slow machine too, where the checks take longer as well.
    QVERIFY2(std::none_of(guesses.begin(), guesses.end(), [](QNetworkReply* reply) { return reply->isFinished(); }),
             "a login check held up the serving threads");
    // The 401s confirm that the guesses really went through a password check and were not turned
    // away early, which would have made the test pass for nothing.
    for (QNetworkReply* guess : guesses) {
        QTRY_VERIFY_WITH_TIMEOUT(guess->isFinished(), 60'000);
        QCOMPARE(guess->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
    }
}

// docs/host.md promises a stop within 5 s: password checks of the slowest kind that still run must not stretch it.
void TestHostPublic::aStopEndsInTimeWhileLoginsAreChecked()
{
    // Cost 16 means 65,536 rounds, four times those of the cost 14 in loginChecksLeaveServingFree.
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$", 16) + "\n")});
    // Five guesses, as many as one client may make: two take the login threads, three wait behind them.
    std::vector<QNetworkReply*> guesses;
    for (int i = 0; i < 5; ++i)
        guesses.push_back(postUpload(png(5, 5), {{"Authorization", basic("ming", "guess " + QByteArray::number(i))}}));
    // Once one is answered, the next checks are under way.
    QVERIFY(QTest::qWaitFor(
        [&] { return std::any_of(guesses.begin(), guesses.end(), [](QNetworkReply* r) { return r->isFinished(); }); },
        120'000));

    m_host->requestStop();
    // The promised bound, and a little for the process to end.
    constexpr int kStopLimitMs = 5'000;
    // Together with the promised 5,000 ms the host gets 6,500 ms in all. Without the margin, a
    // host that stops just in time would fail because of the moment its process takes to
    // disappear.
    constexpr int kExitMarginMs = 1'500;
    QVERIFY2(m_host->finished(0, kStopLimitMs + kExitMarginMs), m_host->output().constData());
}

void TestHostPublic::aFullLoginQueueAnswers503_data()
{
    // An unknown user costs a check as long as a known one's: the time of a refusal must not tell who exists.
    QTest::addColumn<QByteArray>("user");
    QTest::newRow("a known user") << QByteArray("ming");
    QTest::newRow("an unknown user") << QByteArray("nobody");
}

void TestHostPublic::aFullLoginQueueAnswers503()
{
    QFETCH(QByteArray, user);
    // The two costs differ on purpose: 13 means 8,192 rounds, 4 only 16. If an unknown user were
    // checked at the cost of "fast", each check would be over within the pause between tries, the
    // queue would never fill, and the row with the unknown user would see no 503.
    startHost({QStringLiteral("--users"),
               writeUsers("fast:" + hashOf("right", "$2b$", 4) + "\nming:" + hashOf("right", "$2b$", 13) + "\n"),
               QStringLiteral("--max-queued-logins"), QStringLiteral("1")});
    std::vector<QNetworkReply*> guesses;
    // Five is also the number of wrong logins that one client may make before it gets 429, so a
    // sixth try would bring another status into the count.
    for (int i = 0; i < 5; ++i) {
        guesses.push_back(postUpload(png(5, 5), {{"Authorization", basic(user, "guess " + QByteArray::number(i))}}));
        // Paced: a check that takes no time is over before the next try comes, and never fills the queue.
        (void)QTest::qWaitFor([&] { return guesses.back()->isFinished(); }, 100);
    }
    QMap<int, int> statuses;
    for (QNetworkReply* guess : guesses) {
        QTRY_VERIFY_WITH_TIMEOUT(guess->isFinished(), 60'000);
        ++statuses[guess->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()];
        if (guess->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 503)
            QVERIFY(guess->rawHeader("Retry-After").toInt() > 0);
    }
    // How many tries find the queue full depends on the machine's speed, so only one of each kind
    // is required. The sum of 5 then rules out any other status.
    QVERIFY2(statuses.value(503) > 0 && statuses.value(401) > 0, qPrintable(QString::number(statuses.value(503))));
    QCOMPARE(statuses.value(401) + statuses.value(503), 5);
}

void TestHostPublic::aTrustedProxyIsNotOneClient()
{
    // Behind a proxy every connection comes from its address: a cap per address would be a cap on the whole site.
    startHost({QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")});
    // The sockets must stay open until the end of the test, since one that is destroyed would
    // close its connection and no longer count.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 80; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, m_host->port());
        QVERIFY(held.back()->waitForConnected(5'000));
    }
    // The 81st connection must still be served. Waiting for it also runs the event loop, so a
    // socket that the host had closed in the meantime would no longer be in the connected state
    // when they are counted.
    QCOMPARE(get(m_base + QStringLiteral("/healthz")).status, 200);
    QCOMPARE(std::count_if(held.begin(), held.end(),
                           [](const auto& socket) { return socket->state() == QAbstractSocket::ConnectedState; }),
             std::ptrdiff_t(80));
}

void TestHostPublic::uploadRatePerClient()
{
    // --rate-limit-loopback is needed because the test itself connects from 127.0.0.1.
    startHost({QStringLiteral("--upload-rate"), QStringLiteral("3"), QStringLiteral("--rate-limit-loopback")});
    // The heights 6, 7 and 8 make three different images, and the fourth has height 9, so it is
    // refused for the number of uploads and not for being a repeat.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(upload(png(6, 6 + i)).status, 200);
    const Answer refused = upload(png(6, 9));
    QCOMPARE(refused.status, 429);
    QVERIFY(refused.reply->rawHeader("Retry-After").toInt() >= 1);
    QVERIFY2(refused.message().startsWith(QStringLiteral("上传太频繁，请 ")), qPrintable(refused.message()));
    // Another client has its own budget.
    QCOMPARE(
        curlStatus(QStringLiteral("127.0.0.2"), {QStringLiteral("-F"), QStringLiteral("Filedata=@" BRENVAST_TEST_IMAGE),
                                                 m_base + QStringLiteral("/api/image.ali")}),
        200);
}

// One IPv6 network's many addresses are one client, whose budget they share; another /64 has its own.
void TestHostPublic::anIPv6NetworkSharesOneUploadBudget()
{
    // The forwarded IPv6 clients are not loopback addresses, so uploads have to be opened to ::/0
    // before the rate can decide anything.
    startHost({QStringLiteral("--upload-rate"), QStringLiteral("2"), QStringLiteral("--trusted-proxy"),
               QStringLiteral("127.0.0.1/32"), QStringLiteral("--allow-upload-from"), QStringLiteral("::/0")});
    // ::1 and ::2 use up the budget of 2, so ::ffff:3 from the same /64 gets 429. 2001:db8:0:1::1
    // belongs to the next /64 and starts with a full budget.
    QCOMPARE(upload(png(6, 10), {{"X-Forwarded-For", "2001:db8::1"}}).status, 200);
    QCOMPARE(upload(png(6, 11), {{"X-Forwarded-For", "2001:db8::2"}}).status, 200);
    QCOMPARE(upload(png(6, 12), {{"X-Forwarded-For", "2001:db8::ffff:3"}}).status, 429);
    QCOMPARE(upload(png(6, 13), {{"X-Forwarded-For", "2001:db8:0:1::1"}}).status, 200);
}

void TestHostPublic::pixelBombsAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Filler where image data would be. None of these samples holds a real picture, so the host
    // has to refuse them by the size they claim, without decoding anything.
    const QByteArray tail(600, 'b');
    // The claim is 10,000,000,000 pixels, while the file has 1,000 bytes, 943 of them fill. The
    // file size alone gives no hint.
    QTest::addRow("PNG of 100,000 x 100,000 in 1 KB") << png(100'000, 100'000, 1'000);
    // The literals are given with their length in bytes because several contain zero bytes, at
    // which a C string would end. Whoever changes one has to adjust its number as well.
    QTest::addRow("GIF") << QByteArray("GIF89a\xFF\xFF\xFF\xFF", 10) + tail;
    QTest::addRow("BMP") << QByteArray("BM", 2) + QByteArray(12, '\0')
                                + QByteArray("\x28\0\0\0\x20\x4E\0\0\x20\x4E\0\0", 12) + tail;
    QTest::addRow("PSD") << QByteArray("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\x75\x30\0\0\x75\x30", 22) + tail;
    QTest::addRow("WebP") << QByteArray("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\0\0\0\0\xFF\x3F\0\xFF\x3F\0", 30) + tail;
    QTest::addRow("JPEG") << QByteArray("\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03", 12) + tail;
    // What a decoder reads past to a frame of 30000 x 30000.
    const QByteArray app0("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8);
    const QByteArray frame("\xFF\xC0\x00\x11\x08\x75\x30\x75\x30\x03", 10);
    QTest::addRow("JPEG, junk before its frame") << app0 + "\x12\x34" + frame + tail;
    // The fill bytes push the frame more than 1,100 bytes into the file. A check that looks only
    // at a short first stretch would find no size there.
    QTest::addRow("JPEG, 1,100 fill bytes before its frame") << app0 + QByteArray(1'100, '\xFF') + frame + tail;
    // 1,100 comments of 4 bytes each put 4,400 bytes and just as many segments before the frame,
    // so a limit on the number of segments would also show here.
    QTest::addRow("JPEG, 1,100 empty comments before its frame")
        << QByteArray("\xFF\xD8", 2) + QByteArray("\xFF\xFE\x00\x02", 4).repeated(1'100) + frame + tail;
    // The small screen size comes first in the file. A check that stops there would let the large
    // frame behind it pass, so the frames have to be measured too.
    QTest::addRow("GIF, a 1 x 1 screen and a frame of 30000 x 30000")
        << QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13)
               + QByteArray("\x21\xF9\x04\x00\x00\x00\x00\x00", 8) // a graphic control extension first
               + QByteArray("\x2C\x00\x00\x00\x00\x30\x75\x30\x75\x00\x02\x02\x44\x01\x00\x3B", 16) + tail;
}

void TestHostPublic::pixelBombsAreRefused()
{
    QFETCH(QByteArray, bytes);
    startHost();
    const Answer answer = upload(bytes);
    QCOMPARE(answer.status, 422);
    QVERIFY2(answer.message().contains(QStringLiteral("像素")), qPrintable(answer.message()));
    // The refusal has to come before anything is written: no file may be left in the image folder.
    QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());
}

void TestHostPublic::theRemovedAllowOriginSaysWhy()
{
    HostProcess host(m_data->path());
    QVERIFY(!host.start({QStringLiteral("--allow-origin"), QStringLiteral("https://upload.example")}));
    QCOMPARE(host.exitCode(), 2);
    QVERIFY2(host.output().contains("--allow-origin was removed"), host.output().constData());
}

void TestHostPublic::aWildcardListenAddressNeedsAPublicUrl_data()
{
    QTest::addColumn<QString>("listen");
    // Port 0 lets the system choose a free port, so the row can't fail over a port in use; what
    // must stop the start is the address.
    QTest::addRow("IPv4") << QStringLiteral("0.0.0.0:0");
    QTest::addRow("IPv6") << QStringLiteral("[::]:0");
}

// Its links would name an address that no one can open.
void TestHostPublic::aWildcardListenAddressNeedsAPublicUrl()
{
    QFETCH(QString, listen);
    HostProcess host(m_data->path());
    QVERIFY(!host.start({QStringLiteral("--listen"), listen}));
    QVERIFY2(host.output().contains("name it with --public-url"), host.output().constData());
}

void TestHostPublic::thePublicUrlIsTheStartOfALinkAndNothingElse_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("links"); // what links start with; empty: refused at start
    // A link is the public address, then "/i/", then the file name.
    QTest::addRow("a host") << QStringLiteral("https://img.example.net")
                            << QStringLiteral("https://img.example.net/i/");
    // The slash at the end is not doubled: the result is the same as in the row above.
    QTest::addRow("a trailing slash") << QStringLiteral("https://img.example.net/")
                                      << QStringLiteral("https://img.example.net/i/");
    // A path is kept in front of "/i/", so the host can sit below a folder of a larger site.
    QTest::addRow("a port and a path") << QStringLiteral("http://img.example.net:8080/images/")
                                       << QStringLiteral("http://img.example.net:8080/images/i/");
    QTest::addRow("an IPv6 address") << QStringLiteral("http://[2001:db8::1]:8080")
                                     << QStringLiteral("http://[2001:db8::1]:8080/i/");
    QTest::addRow("no host") << QStringLiteral("http://") << QString();
    QTest::addRow("one slash") << QStringLiteral("http:/img.example.net") << QString();
    QTest::addRow("three slashes") << QStringLiteral("http:///img.example.net") << QString();
    QTest::addRow("a login") << QStringLiteral("https://user:pw@img.example.net") << QString();
    QTest::addRow("a user alone") << QStringLiteral("https://user@img.example.net") << QString();
    QTest::addRow("a query") << QStringLiteral("https://img.example.net/?a=b") << QString();
    // Even a question mark with nothing behind it is refused, since whatever is appended to it
    // would land in the query instead of the path.
    QTest::addRow("an empty query") << QStringLiteral("https://img.example.net/?") << QString();
    QTest::addRow("a fragment") << QStringLiteral("https://img.example.net/#top") << QString();
    QTest::addRow("another scheme") << QStringLiteral("ftp://img.example.net") << QString();
    QTest::addRow("no scheme") << QStringLiteral("img.example.net") << QString();
    QTest::addRow("a space") << QStringLiteral("https://img.example.net/a b") << QString();
}

void TestHostPublic::thePublicUrlIsTheStartOfALinkAndNothingElse()
{
    QFETCH(QString, url);
    QFETCH(QString, links);
    if (links.isEmpty()) {
        // A local host is used because startHost would count the refusal expected here as a
        // failure.
        HostProcess host(m_data->path());
        QVERIFY(!host.start({QStringLiteral("--public-url"), url}));
        QCOMPARE(host.exitCode(), 2);
        QVERIFY2(host.output().contains("--public-url needs"), host.output().constData());
        return;
    }
    startHost({QStringLiteral("--public-url"), url});
    const Answer uploaded = upload(png(3, 3));
    QCOMPARE(uploaded.status, 200);
    const QString link = uploaded.json().value(QStringLiteral("imgurl")).toString();
    // Nothing but a bare file name may follow the expected start. This also catches a path that
    // was added twice or a slash too many.
    QVERIFY2(link.startsWith(links) && !link.mid(links.size()).contains(u'/'), qPrintable(link));
}

// Each wrong login names a user never seen before, with a long name: what the host remembers of them must not grow
// with the names' length.
void TestHostPublic::failedLoginsOfLongNamesTakeLittleMemory()
{
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("right", "$2b$", 4) + "\n"),
               QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1/32")});
    constexpr int kNameBytes = 3000;
    constexpr int kAtOnce = 16;
    int sent = 0;
    // count is a total, not an addition, because sent lives outside and goes on from call to call.
    // guess(500) sends numbers 0 to 499, and guess(4500) then sends 500 to 4499 and returns how
    // many of those 4,000 got 401.
    const auto guess = [&](int count) {
        int unanswered = 0;
        int wrong = 0;
        // A std::function, so that the handler of a finished reply can call it again. It refers to
        // local variables of guess, so guess must not return while replies are still open; the
        // wait further down takes care of that.
        std::function<void()> next = [&] {
            if (sent >= count)
                return;
            const int n = sent++;
            ++unanswered;
            // Five guesses from each address, as many as it may make in a minute.
            const QByteArray from = "10." + QByteArray::number(n / 5 / 65536 % 256) + "."
                                    + QByteArray::number(n / 5 / 256 % 256) + "." + QByteArray::number(n / 5 % 256);
            // The number is padded with "u" on the left to 3,000 bytes, so every name is long and
            // still different from all the others.
            const QByteArray name = QByteArray::number(n).rightJustified(kNameBytes, 'u');
            QNetworkReply* reply =
                postUpload(png(2, 2), {{"Authorization", basic(name, "guess")}, {"X-Forwarded-For", from}});
            // The reply is captured by value because its variable is gone when the signal comes.
            // deleteLater frees it, as thousands would otherwise pile up in the manager. Each
            // finished reply starts the next, which keeps up to 16 under way until the total is
            // reached.
            connect(reply, &QNetworkReply::finished, this, [&, reply] {
                reply->deleteLater();
                --unanswered;
                wrong += reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 401;
                next();
            });
        };
        for (int i = 0; i < kAtOnce; ++i)
            next();
        (void)QTest::qWaitFor([&] { return unanswered == 0 && sent >= count; }, 300'000);
        return wrong;
    };
    // Warm: the host's threads and buffers are in use before the count starts.
    QCOMPARE(guess(500), 500);
    // The resident memory of the host process, not of the test, which itself grows while it builds
    // the names.
    const qint64 before = m_host->kilobytes("VmRSS:");
    constexpr int kGuesses = 4000;
    QCOMPARE(guess(500 + kGuesses), kGuesses);
    // The limit checked below is 6,144 kB, about 1.5 kB for each of the 4,000 failures. The
    // 24,000,000 bytes of names would be some 23,400 kB, so names kept in full exceed it by far.
    const qint64 growth = m_host->kilobytes("VmRSS:") - before;
    qInfo("RSS after %d failed logins of %d-byte names: %lld kB more", kGuesses, kNameBytes, growth);
#if !defined(__SANITIZE_ADDRESS__)
    // The names themselves would be 2 x 4000 x 3000 bytes (a table's list and its index hold a copy each). A host
    // built with the sanitizer, as this test is, keeps freed memory in quarantine, which says nothing of its tables.
    QVERIFY2(growth < 6 * 1024, qPrintable(QString::number(growth)));
#endif
}

void TestHostPublic::storeSizeLimit()
{
    // One image of 600 bytes fits into 1,000, two different ones would need 1,200. The fill letter
    // makes the difference between the same bytes and new ones.
    startHost({QStringLiteral("--max-store-size"), QStringLiteral("1000")});
    const Answer first = upload(png(7, 7, 600, 'a'));
    QCOMPARE(first.status, 200);
    QCOMPARE(upload(png(7, 7, 600, 'a')).status, 200); // the same bytes take no more room
    // Same size and dimensions but another fill, so this would be a second stored image and gets
    // 507.
    const Answer full = upload(png(7, 7, 600, 'b'));
    QCOMPARE(full.status, 507);
    QVERIFY(!full.message().isEmpty());

    // Room that `remove` makes counts without a restart.
    const QString id = QUrl(first.json().value(QStringLiteral("imgurl")).toString()).fileName().section(u'.', 0, 0);
    // The id is the link's file name up to the first dot. Removing the image frees its 600 bytes,
    // and the upload that was just refused has to succeed while the same host keeps running.
    QCOMPARE(std::get<0>(removeIds({id})), 0);
    QTRY_COMPARE_WITH_TIMEOUT(upload(png(7, 7, 600, 'b')).status, 200, 5'000);

    // An object store's size is the store's to limit: the option is refused rather than ignored.
    HostProcess s3(m_data->path());
    QVERIFY(!s3.start({QStringLiteral("--store"), QStringLiteral("s3"), QStringLiteral("--s3-endpoint"),
                       QStringLiteral("http://127.0.0.1:9"), QStringLiteral("--s3-bucket"), QStringLiteral("images"),
                       QStringLiteral("--max-store-size"), QStringLiteral("1000")}));
    QVERIFY2(s3.output().contains("--max-store-size works with the local store only"), s3.output().constData());
}

void TestHostPublic::uploadsAtOnceStayWithinTheStoreSize()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("curl is missing");
    constexpr int kUploads = 16;
    constexpr int kRoomFor = 4;
    constexpr int kSize = 300;
    // Room for exactly four: 4 x 300 = 1,200 bytes.
    startHost({QStringLiteral("--max-store-size"), QString::number(kRoomFor * kSize)});
    std::vector<std::unique_ptr<QProcess>> uploads;
    for (int i = 0; i < kUploads; ++i) {
        const QString path = m_files->filePath(QStringLiteral("at-once-%1.png").arg(i));
        QFile file(path);
        // The fills run from "a" to "p", so all sixteen files differ. Equal files would be stored
        // only once, and the number of successes would no longer say anything about the room.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png(9, 9, kSize, char('a' + i))) == kSize);
        file.close();
        auto& curl = uploads.emplace_back(std::make_unique<QProcess>());
        // All processes are started before the first is waited for, so the uploads overlap. Each
        // could find enough room on its own if the host checked the size without counting the
        // uploads still in progress.
        curl->start(QStringLiteral("curl"),
                    {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                     QStringLiteral("%{http_code}"), QStringLiteral("-F"), QStringLiteral("Filedata=@") + path,
                     m_base + QStringLiteral("/api/image.ali")});
    }
    int stored = 0;
    for (auto& curl : uploads) {
        QVERIFY(waitForEnd(*curl, 30'000));
        const int status = curl->readAllStandardOutput().toInt();
        QVERIFY2(status == 200 || status == 507, qPrintable(QString::number(status)));
        stored += status == 200;
    }
    // Exactly four, not at most four: uploads that are turned away must not hold on to room that
    // another could have used. The folder is counted as well, so the answers and the disk have to
    // agree.
    QCOMPARE(stored, kRoomFor);
    QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files).size(), kRoomFor);
}

void TestHostPublic::removedImagesAreGoneAndStayGone()
{
    // The test later gives the host addresses on loopback to fetch, which this option permits.
    startHost({QStringLiteral("--allow-private-fetch")});
    const QByteArray bytes = png(8, 8);
    const QString link = upload(bytes).json().value(QStringLiteral("imgurl")).toString();
    const QString id = QUrl(link).fileName().section(QLatin1Char('.'), 0, 0);

    QProcess remove; // while the host runs
    // remove runs as a second process on the same data folder, so the running host learns of the
    // change only through the files there.
    remove.start(QStringLiteral(BRENVAST_HOST_BINARY),
                 {QStringLiteral("remove"), QStringLiteral("--data"), m_data->path(), id});
    QVERIFY(waitForEnd(remove, 10'000));
    QCOMPARE(remove.exitCode(), 0);
    // The command takes the id without an ending, but reports the full file name of what it
    // deleted.
    QCOMPARE(remove.readAllStandardOutput(), "removed " + QUrl(link).fileName().toLatin1() + "\n");

    // The host notices the change after a moment, so the link is asked until it says 410, gone for
    // good, and not the 404 of an image that never existed.
    QTRY_COMPARE_WITH_TIMEOUT(get(link).status, 410, 5'000);
    // The block applies to the content, whichever way it comes: the same bytes uploaded, the same
    // bytes fetched from another server, and the removed image's own link given as an address.
    QCOMPARE(upload(bytes).status, 451);
    LoopbackServer images;
    images.enqueue(CannedReply::http(200, bytes));
    QCOMPARE(uploadAddress(images.url(QStringLiteral("/same.png")).toString()).status, 451);
    QCOMPARE(uploadAddress(link).status, 451);
    QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());

    remove.start(QStringLiteral(BRENVAST_HOST_BINARY), {QStringLiteral("remove"), QStringLiteral("--data"),
                                                        m_data->path(), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA")});
    QVERIFY(waitForEnd(remove, 10'000));
    QCOMPARE(remove.exitCode(), 1);
    QVERIFY(remove.readAllStandardError().contains("no stored image has the id AAAAAAAAAAAAAAAAAAAAAA"));
}

std::tuple<int, QByteArray, QByteArray> TestHostPublic::removeIds(const QStringList& ids, const QString& umask)
{
    QProcess remove;
    // In "sh -c", the first word behind the script becomes $0, so an extra "sh" stands there and
    // the program with its arguments arrives in "$@" unchanged. exec replaces the shell, so exit
    // code and output are those of remove itself, which also inherits the umask.
    remove.start(QStringLiteral("sh"),
                 QStringList{QStringLiteral("-c"), QStringLiteral("umask %1; exec \"$@\"").arg(umask),
                             QStringLiteral("sh"), QStringLiteral(BRENVAST_HOST_BINARY), QStringLiteral("remove"),
                             QStringLiteral("--data"), m_data->path()}
                     + ids);
    if (!waitForEnd(remove, 10'000))
        qFatal("remove did not end");
    return {remove.exitCode(), remove.readAllStandardOutput(), remove.readAllStandardError()};
}

// So that a takedown reaches browsers and caches sooner than in a year.
void TestHostPublic::cachesMayBeToldToKeepImagesForLess()
{
    startHost({QStringLiteral("--cache-max-age"), QStringLiteral("600")});
    const QString link = upload(png(8, 13)).json().value(QStringLiteral("imgurl")).toString();
    const Answer image = get(link);
    QCOMPARE(image.status, 200);
    QCOMPARE(image.reply->rawHeader("Cache-Control"), QByteArray("public, max-age=600, immutable"));
}

// Within the second in which a running host may not yet have looked at the list again.
void TestHostPublic::anUploadRightAfterATakedownIsRefused()
{
    startHost();
    const QByteArray bytes = png(8, 9);
    const QString link = upload(bytes).json().value(QStringLiteral("imgurl")).toString();
    QCOMPARE(get(link).status, 200); // the host has read the list, and will not look at it for a second
    QCOMPARE(std::get<0>(removeIds({QUrl(link).fileName().section(u'.', 0, 0)})), 0);
    // Compared once and without retries, because a host that only became aware of the removal
    // later would store the image again in the meantime.
    QCOMPARE(upload(bytes).status, 451);
    QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());
}

void TestHostPublic::takedownsHoldWhateverTheBlockListLooksLike_data()
{
    QTest::addColumn<QByteArray>("before"); // the list's text before `remove`, or "folder"
    QTest::addColumn<QString>("umask");
    QTest::addColumn<int>("upload"); // what the same bytes get afterwards
    // The new id must start on a line of its own. Appended directly to the text, it would become
    // part of the comment and block nothing.
    QTest::addRow("a comment without its line end") << QByteArray("# taken down on request") << "022" << 451;
    QTest::addRow("CRLF line ends") << QByteArray("# list\r\nAAAAAAAAAAAAAAAAAAAAAA\r\n") << "022" << 451;
    // A file created under this umask would be readable by its owner alone. The test therefore
    // also checks that others may read the list.
    QTest::addRow("written by an administrator with umask 077") << QByteArray() << "077" << 451;
    // If the list cannot be read, the host can't know what is blocked, so it refuses all uploads
    // with 503 rather than let a removed image back in.
    QTest::addRow("a folder in its place: no uploads at all") << QByteArray("folder") << "022" << 503;
}

void TestHostPublic::takedownsHoldWhateverTheBlockListLooksLike()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, umask);
    QFETCH(int, upload);
    startHost();
    const QByteArray bytes = png(8, 10);
    // The column variable named upload hides the method of the same name, so the method has to be
    // called through this.
    const QString link = this->upload(bytes).json().value(QStringLiteral("imgurl")).toString();
    const QString id = QUrl(link).fileName().section(u'.', 0, 0);
    const QString list = m_data->filePath(QStringLiteral("blocked"));
    if (before == "folder") {
        // The folder is created only after the first upload, so the host meets the unreadable list
        // while it runs. A different image is then tried, to show that the refusal concerns every
        // upload and not just known content.
        QVERIFY(QDir().mkdir(list));
        QTRY_COMPARE_WITH_TIMEOUT(this->upload(png(8, 11)).status, 503, 5'000);
        QVERIFY2(m_host->output().contains("cannot read the block list"), m_host->output().constData());
        QCOMPARE(get(link).status, 200); // reading goes on
        return;
    }
    if (!before.isEmpty()) {
        QFile file(list);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    }
    QCOMPARE(std::get<0>(removeIds({id}, umask)), 0);
    // Readable by a host that runs as a user of its own.
    QVERIFY(QFileInfo(list).permissions().testFlag(QFileDevice::ReadOther));
    QTRY_COMPARE_WITH_TIMEOUT(get(link).status, 410, 5'000);
    QCOMPARE(this->upload(bytes).status, upload);
}

void TestHostPublic::removeSaysWhatItDid_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    // REMOVED stands for an id that exists only once the test has uploaded an image; the test puts
    // the real one in its place.
    QTest::addRow("an id removed before")
        << QStringList{QStringLiteral("REMOVED")} << 0 << QByteArray("was removed before");
    QTest::addRow("an id never stored") << QStringList{QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA")} << 1
                                        << QByteArray("no stored image has the id AAAAAAAAAAAAAAAAAAAAAA");
    QTest::addRow("no id") << QStringList() << 2 << QByteArray("remove needs the ids of the images");
    QTest::addRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QByteArray("Usage: brenvast-host remove");
}

void TestHostPublic::removeSaysWhatItDid()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    // The rows without an id and with --help start no host, so the command has to answer them
    // without the data of one.
    if (!arguments.isEmpty() && arguments != QStringList{QStringLiteral("--help")}) {
        startHost(); // a data folder as a host leaves it
        if (arguments == QStringList{QStringLiteral("REMOVED")}) {
            const QString link = upload(png(8, 12)).json().value(QStringLiteral("imgurl")).toString();
            arguments = {QUrl(link).fileName().section(u'.', 0, 0)};
            // This first removal is only preparation. The one that is judged comes below, finds
            // the image already gone, and must still end with 0, so a repeated takedown is no
            // error.
            QCOMPARE(std::get<0>(removeIds(arguments)), 0);
        }
        // The host has ended before the command is judged, so remove must work without a running
        // one.
        m_host.reset();
    }
    const auto [code, out, error] = removeIds(arguments);
    QCOMPARE(code, exitCode);
    // Some rows expect their text on stdout and others as an error, so both are searched together.
    QVERIFY2((out + error).contains(says), (out + error).constData());
    if (arguments == QStringList{QStringLiteral("--help")})
        QVERIFY2(!out.contains("--listen"), out.constData()); // remove's own usage, not the host's
}

void TestHostPublic::healthFollowsTheStore()
{
    const QString mountPoint = m_data->path();
    // The data folder becomes a small file system of its own, because only a whole mount can be
    // made read-only for every user. Mounting needs rights the test may not have; then it is
    // skipped.
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=2m"), QStringLiteral("tmpfs"), mountPoint})
        != 0)
        QSKIP("mounting a tmpfs is not allowed here");
    // Runs on a failed check as well. The host has to go first, since a file system that is still
    // in use cannot be unmounted.
    const auto unmount = qScopeGuard([&] {
        m_host.reset();
        QProcess::execute(QStringLiteral("umount"), {mountPoint});
    });
    startHost();
    const Answer healthy = get(m_base + QStringLiteral("/healthz"));
    QCOMPARE(healthy.status, 200);
    QCOMPARE(healthy.body, QByteArray(R"({"status":"ok"})"));

    QCOMPARE(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), mountPoint}),
        0);
    // Health has to follow a store that stops taking writes, and after the second remount return
    // to 200 without a restart.
    QTRY_COMPARE_WITH_TIMEOUT(get(m_base + QStringLiteral("/healthz")).status, 503, 5'000);
    QCOMPARE(
        QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,rw"), mountPoint}),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(get(m_base + QStringLiteral("/healthz")).status, 200, 5'000);
}

void TestHostPublic::metricsCountWhatHappened()
{
    startHost({QStringLiteral("--allow-upload-from"), QStringLiteral("127.0.0.1/32"), QStringLiteral("--metrics-from"),
               QStringLiteral("127.0.0.1/32")});
    QCOMPARE(upload(png(9, 9)).status, 200);
    QCOMPARE(upload(png(9, 10)).status, 200);
    QCOMPARE(upload("<html></html>").status, 415);
    QCOMPARE(
        curlStatus(QStringLiteral("127.0.0.2"), {QStringLiteral("-F"), QStringLiteral("Filedata=@" BRENVAST_TEST_IMAGE),
                                                 m_base + QStringLiteral("/api/image.ali")}),
        403);

    const Answer metrics = get(m_base + QStringLiteral("/metrics"));
    QCOMPARE(metrics.status, 200);
    QVERIFY(metrics.reply->rawHeader("Content-Type").startsWith("text/plain; version=0.0.4"));
    const QByteArray text = metrics.body;
    // Two uploads stored, one refused with 415 and one with 403 make the 4 in the duration count.
    // The 429 line must be there with 0 although none happened. The line break added to each text
    // keeps a value of 2 from matching 20.
    for (const QByteArray& line :
         {QByteArray(R"(brenvast_requests_total{route="upload",status="200"} 2)"),
          QByteArray(R"(brenvast_requests_total{route="upload",status="415"} 1)"),
          QByteArray(R"(brenvast_upload_refusals_total{status="403"} 1)"),
          QByteArray(R"(brenvast_upload_refusals_total{status="415"} 1)"),
          QByteArray(R"(brenvast_upload_refusals_total{status="429"} 0)"),
          QByteArray("brenvast_upload_duration_seconds_count 4"), QByteArray("brenvast_fetches_running 0"),
          QByteArray("brenvast_store_errors_total 0")})
        QVERIFY2(text.contains(line + "\n"), line.constData());
    QVERIFY(text.contains("brenvast_received_bytes_total "));
    // Only for the networks named: others do not learn it is there.
    QCOMPARE(curlStatus(QStringLiteral("127.0.0.2"), {m_base + QStringLiteral("/metrics")}), 404);
}

// A page whose name an attacker rebinds to this machine's address asks for its own name, and gets nothing.
void TestHostPublic::onlyOurNamesAreAnswered_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("forwardedFor"); // through the trusted proxy, if set
    QTest::addColumn<int>("status");
    // The port differs from the one the host listens on, so the row shows that only the name is
    // compared.
    QTest::addRow("the address") << QByteArray("127.0.0.1:1") << QByteArray() << 200;
    QTest::addRow("an IPv6 address") << QByteArray("[::1]:1") << QByteArray() << 200;
    QTest::addRow("localhost") << QByteArray("LocalHost") << QByteArray() << 200;
    // The dot at the end is the fully qualified form of the same name and must not count as a
    // different one.
    QTest::addRow("the public URL's host") << QByteArray("img.example.net.") << QByteArray() << 200;
    // 421 means that the request reached a server that does not answer for this name.
    QTest::addRow("a rebound name") << QByteArray("attacker.example:47317") << QByteArray() << 421;
    QTest::addRow("a name through the trusted proxy") << QByteArray("other.example") << QByteArray("127.0.0.1") << 200;
}

void TestHostPublic::onlyOurNamesAreAnswered()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(int, status);
    startHost({QStringLiteral("--public-url"), QStringLiteral("https://img.example.net"),
               QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.2/32")});
    QStringList arguments{QStringLiteral("-H"), QStringLiteral("Host: ") + QString::fromLatin1(host),
                          m_base + QStringLiteral("/metrics")};
    if (!forwardedFor.isEmpty())
        arguments << QStringLiteral("-H") << QStringLiteral("X-Forwarded-For: ") + QString::fromLatin1(forwardedFor);
    QCOMPARE(curlStatus(forwardedFor.isEmpty() ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2"), arguments),
             status);
}

// The user unit's port is one for the whole machine, and the first user to log in has it: with --owner-only, the
// window of another user that reaches that host neither uploads into the first one's home nor reads from it.
void TestHostPublic::anotherUsersClientIsRefused_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<bool>("ownerOnly");
    QTest::addRow("IPv4, owner only") << QStringLiteral("127.0.0.1:0") << true;
    QTest::addRow("IPv6, owner only") << QStringLiteral("[::1]:0") << true;
    QTest::addRow("IPv4, without the option") << QStringLiteral("127.0.0.1:0") << false;
}

void TestHostPublic::anotherUsersClientIsRefused()
{
    QFETCH(QString, listen);
    QFETCH(bool, ownerOnly);
    if (::geteuid() != 0)
        QSKIP("running a client as another user needs root");
    QStringList options{QStringLiteral("--listen"), listen};
    if (ownerOnly)
        options << QStringLiteral("--owner-only");
    startHost(options);
    // m_base is used for the IPv4 rows; for the IPv6 rows the address is put together here, with
    // the brackets that a URL needs around it.
    const QString base = listen.startsWith(u'[') ? QStringLiteral("http://[::1]:%1").arg(m_host->port()) : m_base;
    // The image comes through stdin because the test's temporary folders are open to their owner
    // only, and curl as another user could not read a file there.
    const QStringList uploadTo{QStringLiteral("-F"), QStringLiteral("Filedata=@-;filename=a.png;type=image/png"),
                               base + QStringLiteral("/api/image.ali")};

    const Answer own = curlAs(kOurselves, uploadTo, png(6, 6));
    QCOMPARE(own.status, 200);
    const QString link = own.json().value(QStringLiteral("imgurl")).toString();
    QVERIFY2(link.startsWith(base + QStringLiteral("/i/")), qPrintable(link));
    QCOMPARE(curlAs(kOurselves, {link}).status, 200);

    // Another height makes this a different image, so it would raise the number of stored files if
    // it were accepted: 2 without the option, still 1 with it.
    const Answer other = curlAs(kOtherUser, uploadTo, png(6, 7));
    if (!ownerOnly) { // as before: anyone on this machine uploads and reads
        QCOMPARE(other.status, 200);
        QCOMPARE(storedImages(m_data->path()), 2);
        QCOMPARE(curlAs(kOtherUser, {link}).status, 200);
        return;
    }
    QCOMPARE(other.status, 403);
    QCOMPARE(other.message(), QStringLiteral("这个图床属于本机的另一位用户"));
    QCOMPARE(storedImages(m_data->path()), 1);
    const Answer read = curlAs(kOtherUser, {link});
    QCOMPARE(read.status, 403);
    QCOMPARE(read.message(), other.message());
    // Not only images and uploads are closed to the other user, but the start page too.
    QCOMPARE(curlAs(kOtherUser, {base + QStringLiteral("/")}).status, 403);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains("of uid 65534: this host serves uid 0 only"), 5'000);
    QVERIFY2(m_host->output().contains(" POST /api/image.ali 403 "), m_host->output().constData());
    // Our own user, still served after the refusals.
    QCOMPARE(curlAs(kOurselves, {link}).status, 200);
}

// What is left of a closed socket reads as uid 0, which must not pass for a root host's own user: a client of another
// user that sends its whole upload and closes before the host looks has no owner at all.
void TestHostPublic::aClosedClientSocketHasNoOwner()
{
    if (::geteuid() != 0)
        QSKIP("running a client as another user needs root");
    // The test runs as root, and so does the host. That matters here, since a leftover socket
    // reported as uid 0 would look like the host's own user.
    startHost({QStringLiteral("--owner-only")});
    // The form is written out by hand because the child can only send finished bytes. Each
    // boundary line in the body has two dashes more than the boundary named in the header, and the
    // last one ends with two more.
    const QByteArray body = "--b0undary\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n"
                            "Content-Type: image/png\r\n\r\n"
                            + png(6, 8) + "\r\n--b0undary--\r\n";
    // Content-Length is taken from the finished body, so the host has a complete request and does
    // not wait for more from a client that is already gone.
    const QByteArray request = "POST /api/image.ali HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: "
                               + QByteArray::number(body.size()) + "\r\n\r\n" + body;

    // Stopped, the host accepts nothing: its kernel takes the connection and its bytes, and the client is gone before
    // the host can look.
    m_host->signal(SIGSTOP);
    // If the send fails, the test returns at once, and the guard wakes the host, which could not
    // react to a request to stop while it is held. On the normal path the guard is dismissed and
    // the signal sent directly.
    auto resume = qScopeGuard([&] { m_host->signal(SIGCONT); });
    QCOMPARE(sendAndCloseAs(kOtherUser, m_host->port(), request), 0);
    resume.dismiss();
    m_host->signal(SIGCONT);

    // The log line shows that the host has dealt with the request. Counting the stored images
    // earlier would give 0 simply because it had not looked yet.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->output().contains(" POST /api/image.ali "), 5'000);
    QCOMPARE(storedImages(m_data->path()), 0);
    QVERIFY2(m_host->output().contains("cannot tell whose it is (the client has closed its socket)"),
             m_host->output().constData());
}

// A client on another machine has no owner here to ask for.
void TestHostPublic::ownerOnlyNeedsALoopbackAddress()
{
    HostProcess host(m_data->path());
    // --public-url is given although it plays no part here: without it, the wildcard address alone
    // would stop the start and the test would see the wrong message.
    QVERIFY(!host.start({QStringLiteral("--owner-only"), QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0"),
                         QStringLiteral("--public-url"), QStringLiteral("http://img.example.net")}));
    QVERIFY2(host.output().contains("--owner-only needs a loopback listen address"), host.output().constData());
}

void TestHostPublic::theWindowLogsInToTheHost_data()
{
    QTest::addColumn<QStringList>("typed"); // what the user types in each login dialog, "user:password"; "" cancels
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("tip");
    QTest::newRow("right") << QStringList{QStringLiteral("ming:密 right")} << QStringLiteral("上传完成") << QString();
    // The second dialog shows that a refused login makes the window ask again instead of giving
    // up.
    QTest::newRow("wrong, then right") << QStringList{QStringLiteral("ming:guess"), QStringLiteral("ming:密 right")}
                                       << QStringLiteral("上传完成") << QString();
    // An empty answer closes the dialog without a login. The upload then counts as failed, with
    // the need to log in as the reason.
    QTest::newRow("cancel") << QStringList{QString()} << QStringLiteral("上传失败") << QStringLiteral("需要登录");
}

void TestHostPublic::theWindowLogsInToTheHost()
{
    QFETCH(QStringList, typed);
    QFETCH(QString, panel);
    QFETCH(QString, tip);
    startHost({QStringLiteral("--users"), writeUsers("ming:" + hashOf("密 right", "$2b$") + "\n")});
    TForm1 form;
    // The host's address is left as the only entry, so the window can't upload anywhere else.
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(m_base + QStringLiteral("/api/image.sogou"));
    form.show();
    form.EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));
    QStringList titles;
    // btnStartClick returns only after the upload is over, so the login dialogs have to be
    // answered from within it. The driver therefore exists before the click.
    ModalDriver driver([&](QDialog* dialog) {
        titles << dialog->windowTitle();
        auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("serverUser"));
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("serverPassword"));
        // The last answer stays in the list and is used for any further dialog. With two entries,
        // the first dialog gets the wrong password, the second the right one.
        const QString answer = typed.size() > 1 ? typed.takeFirst() : typed.value(0);
        if (!user || !password || answer.isEmpty()) {
            dialog->reject();
            return;
        }
        user->setText(answer.section(QLatin1Char(':'), 0, 0));
        // Everything behind the first colon belongs to the password, including any further colons.
        password->setText(answer.section(QLatin1Char(':'), 1));
        dialog->accept();
    });

    form.btnStartClick();

    // Without this check the test could pass although the window never asked for a login.
    QVERIFY(!titles.isEmpty());
    QCOMPARE(titles.constFirst(), QStringLiteral("Quorlin"));
    QCOMPARE(form.statusPanel(0)->text(), panel);
    if (tip.isEmpty())
        QVERIFY2(form.Edit1->text().startsWith(m_base + QStringLiteral("/i/")), qPrintable(form.Edit1->text()));
    else
        QCOMPARE(form.statusPanel(0)->toolTip(), tip);
}

void TestHostPublic::theWindowShowsWhyTheHostRefused()
{
    startHost({QStringLiteral("--max-size"), QStringLiteral("20000")});
    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(m_base + QStringLiteral("/api/image.ali"));
    form.show();
    // Sends the bytes through the window as a user would and returns the tooltip of the first
    // status panel, where the reason is shown; the panel's own text says only that the upload
    // failed.
    const auto send = [&](const QByteArray& bytes) {
        const QString path = m_files->filePath(QStringLiteral("sent.png"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            qFatal("cannot write a file to send");
        file.close();
        form.EditFileName->setText(path);
        form.btnStartClick();
        return form.statusPanel(0)->toolTip();
    };
    // Larger than the host takes: its 413 reaches the window with its message, not a reset.
    QCOMPARE(send(png(10, 10, 3'000'000)), QStringLiteral("HTTP 413: 文件超过大小限制"));
    QCOMPARE(form.statusPanel(0)->text(), QStringLiteral("上传失败"));
    QVERIFY(send("GIF89 no image").startsWith(QStringLiteral("HTTP 415: 不是支持的图片")));

    // The window still has the old address, where nothing listens any more. As there is no HTTP
    // answer now, the text has to come from the window itself.
    m_host.reset(); // and a host that is not there, in our words
    QVERIFY(send(png(10, 10)).startsWith(QStringLiteral("连接被拒绝")));
}

QTEST_MAIN(TestHostPublic)
#include "tst_host_public.moc"
