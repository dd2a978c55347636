#include "Transfer.h"

#include <QNetworkProxy>
#include <QSslSocket>

namespace {
// The body goes to the socket in slices, topped up while less than the high-water mark waits to be sent.
constexpr qint64 kBodySlice = 256 * 1024;
constexpr qint64 kSendHighWater = 1024 * 1024;
// A status or header line longer than this is not HTTP.
constexpr qsizetype kMaxLineLength = 64 * 1024;
constexpr quint16 kHttpPort = 80;
constexpr quint16 kHttpsPort = 443;

QByteArray requestTarget(const QUrl& url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

QByteArray hostHeader(const QUrl& url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}
} // namespace

QString HttpResult::failureText() const
{
    if (!error.isEmpty())
        return error;
    return QStringLiteral("HTTP %1 %2").arg(status).arg(QString::fromLatin1(reason)).trimmed();
}

std::unique_ptr<Transfer> Transfer::start(HttpRequest request)
{
    std::unique_ptr<Transfer> transfer(new Transfer(std::move(request)));
    transfer->connectSocket();
    return transfer;
}

Transfer::Transfer(HttpRequest request)
    : m_request(std::move(request))
{
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(m_request.stallTimeout);
    connect(&m_stallTimer, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("长时间没有收发任何数据, 请求已中止")); });
}

Transfer::~Transfer()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void Transfer::abort(const QString& reason)
{
    fail(reason);
}

void Transfer::connectSocket()
{
    const QUrl& url = m_request.url;
    const bool secure = url.scheme() == QStringLiteral("https");
    if ((!secure && url.scheme() != QStringLiteral("http")) || url.host().isEmpty()) {
        fail(QStringLiteral("不是 http 或 https 地址: %1").arg(url.toDisplayString()));
        return;
    }
    if (secure && !QSslSocket::supportsSsl()) {
        fail(QStringLiteral("没有可用的 TLS 支持, 无法访问 https 地址"));
        return;
    }

    if (secure) {
        auto socket = std::make_unique<QSslSocket>();
        if (m_request.tls)
            socket->setSslConfiguration(*m_request.tls);
        connect(socket.get(), &QSslSocket::encrypted, this, &Transfer::sendHead);
        m_socket = std::move(socket);
    } else {
        m_socket = std::make_unique<QTcpSocket>();
        connect(m_socket.get(), &QTcpSocket::connected, this, &Transfer::sendHead);
    }
    if (!m_request.useSystemProxy)
        m_socket->setProxy(QNetworkProxy::NoProxy);

    connect(m_socket.get(), &QTcpSocket::bytesWritten, this, [this] {
        m_stallTimer.start();
        feedBody();
    });
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &Transfer::readReply);
    connect(m_socket.get(), &QTcpSocket::disconnected, this, &Transfer::onDisconnected);
    connect(m_socket.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A close is judged by what had arrived by then.
        if (error != QAbstractSocket::RemoteHostClosedError)
            fail(m_socket->errorString());
    });

    const QString host = url.host(QUrl::FullyEncoded);
    const quint16 port = quint16(url.port(secure ? kHttpsPort : kHttpPort));
    m_stallTimer.start();
    if (secure)
        static_cast<QSslSocket*>(m_socket.get())->connectToHostEncrypted(host, port);
    else
        m_socket->connectToHost(host, port);
}

void Transfer::sendHead()
{
    m_stallTimer.start();
    QByteArray head = m_request.method + ' ' + requestTarget(m_request.url) + " HTTP/1.1\r\n";
    head += "Host: " + hostHeader(m_request.url) + "\r\n";
    for (const auto& [name, value] : m_request.headers)
        head += name + ": " + value + "\r\n";
    if (!m_request.body.isEmpty() || m_request.method == "POST")
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
    feedBody();
}

void Transfer::feedBody()
{
    if (m_finished)
        return;
    const auto* secure = qobject_cast<QSslSocket*>(m_socket.get());
    const qint64 total = m_request.body.size();
    while (m_bodyWritten < total
           && m_socket->bytesToWrite() + (secure ? secure->encryptedBytesToWrite() : 0) < kSendHighWater) {
        const qint64 slice = std::min(kBodySlice, total - m_bodyWritten);
        if (m_socket->write(m_request.body.constData() + m_bodyWritten, slice) != slice) {
            fail(m_socket->errorString());
            return;
        }
        m_bodyWritten += slice;
    }
}

void Transfer::readReply()
{
    if (m_finished)
        return;
    m_stallTimer.start();
    m_input += m_socket->readAll();
    if (parse())
        finish();
}

// Consumes what has arrived; true once the reply is complete.
bool Transfer::parse()
{
    while (!m_finished) {
        switch (m_stage) {
        case Stage::Body:
        case Stage::ChunkData: {
            const qint64 take =
                m_bodyRemaining < 0 ? m_input.size() : std::min<qint64>(m_bodyRemaining, m_input.size());
            m_result.body += m_input.left(take);
            m_input.remove(0, take);
            if (m_bodyRemaining < 0)
                return false; // until the server closes
            m_bodyRemaining -= take;
            if (m_bodyRemaining > 0)
                return false;
            m_stage = m_stage == Stage::Body ? Stage::Done : Stage::ChunkEnd;
            break;
        }
        case Stage::Done:
            return true;
        default: {
            const qsizetype end = m_input.indexOf('\n');
            if (end < 0) {
                if (m_input.size() > kMaxLineLength)
                    fail(QStringLiteral("回复的行过长, 不是有效的 HTTP 回复"));
                return false;
            }
            QByteArray line = m_input.left(end);
            m_input.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);

            bool ok = true;
            switch (m_stage) {
            case Stage::StatusLine:
                ok = parseStatusLine(line);
                break;
            case Stage::Headers:
                ok = line.isEmpty() ? headersDone() : parseHeader(line);
                break;
            case Stage::ChunkSize: {
                const qsizetype extension = line.indexOf(';');
                m_bodyRemaining = (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&ok, 16);
                ok = ok && m_bodyRemaining >= 0;
                m_stage = m_bodyRemaining == 0 ? Stage::Trailers : Stage::ChunkData;
                break;
            }
            case Stage::ChunkEnd:
                ok = line.isEmpty();
                m_stage = Stage::ChunkSize;
                break;
            case Stage::Trailers:
                if (line.isEmpty())
                    m_stage = Stage::Done;
                break;
            default:
                break;
            }
            if (!ok) {
                fail(QStringLiteral("不是有效的 HTTP 回复"));
                return false;
            }
        }
        }
    }
    return false;
}

bool Transfer::parseStatusLine(const QByteArray& line)
{
    // HTTP/1.1 200 OK
    if (!line.startsWith("HTTP/") || line.indexOf(' ') < 0)
        return false;
    const QByteArray rest = line.mid(line.indexOf(' ') + 1);
    bool ok = false;
    const int status = rest.left(3).toInt(&ok);
    if (!ok || status < 100 || status > 999 || (rest.size() > 3 && rest.at(3) != ' '))
        return false;
    m_result.status = status;
    m_result.reason = rest.mid(4);
    m_interim = status < 200;
    m_stage = Stage::Headers;
    return true;
}

bool Transfer::parseHeader(const QByteArray& line)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (m_interim)
        return true;
    if (name == "content-length" && m_result.contentLength < 0) {
        bool numeric = false;
        const qint64 length = value.toLongLong(&numeric);
        m_result.contentLength = numeric ? length : -1;
    } else if (name == "transfer-encoding") {
        m_chunked = value.toLower().endsWith("chunked");
    }
    return true;
}

bool Transfer::headersDone()
{
    if (m_interim) { // 100 Continue and the like: the real answer follows
        m_stage = Stage::StatusLine;
        return true;
    }
    const int status = m_result.status;
    if (m_request.method == "HEAD" || status == 204 || status == 304) {
        m_stage = Stage::Done;
    } else if (m_chunked) {
        m_stage = Stage::ChunkSize;
    } else {
        m_bodyRemaining = m_result.contentLength; // -1: read until the server closes
        m_stage = m_bodyRemaining == 0 ? Stage::Done : Stage::Body;
    }
    return true;
}

void Transfer::onDisconnected()
{
    if (m_finished)
        return;
    m_input += m_socket->readAll();
    if (parse())
        finish();
    else if (m_stage == Stage::Body && m_bodyRemaining < 0)
        finish(); // the body ran until the close
    else
        fail(QStringLiteral("连接在回复完成前被关闭"));
}

void Transfer::fail(const QString& error)
{
    if (m_finished)
        return;
    m_result.error = error.isEmpty() ? QStringLiteral("请求失败") : error;
    finish();
}

void Transfer::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_stallTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    Q_EMIT finished();
}
