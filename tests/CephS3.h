#pragma once

#include "ProcessEnd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>

#include <memory>
#include <optional>

// A real S3 store for one test run: scripts/ceph-s3 starts a one-node Ceph cluster and its RADOS Gateway in a
// temporary folder on 127.0.0.1, the gateway as operators run it (Nagle's algorithm on), and stops exactly those
// daemons when this goes. With BRENVAST_CEPH_S3 naming the
// folder of a cluster that `scripts/ceph-s3 up` started, that one is used and left running, and the run's objects go
// under a prefix of its own, so that runs one after another on one gateway do not meet.
class CephS3 {
public:
    // The tools the cluster needs; where one is missing the tests that need it skip.
    static QString missingTool()
    {
        for (const char* tool : {"ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "ceph", "uuidgen", "curl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QString::fromLatin1(tool);
        return {};
    }

    ~CephS3() { down(); }

    // Starts the cluster; false with the script's words in error() when it could not.
    bool up()
    {
        if (const QString reused = qEnvironmentVariable("BRENVAST_CEPH_S3"); !reused.isEmpty())
            return reuse(reused);
        // A short path: the daemons' admin sockets live under it.
        m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/ceph-XXXXXX"));
        const quint16 port = freePortPair();
        if (!m_dir->isValid() || !port) {
            m_error = QStringLiteral("no folder or no free ports");
            return false;
        }
        QProcess script;
        script.start(QStringLiteral(BRENVAST_CEPH_SCRIPT),
                     {QStringLiteral("up"), m_dir->filePath(QStringLiteral("c")), QString::number(port)});
        if (!waitForEnd(script, kUpTimeoutMs) || script.exitCode() != 0) {
            script.kill();
            m_error = QString::fromUtf8(script.readAllStandardError());
            return false;
        }
        for (const QByteArray& line : script.readAllStandardOutput().split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                m_values.insert(QString::fromLatin1(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
        return readKeys();
    }

    void down()
    {
        if (!m_dir || !m_reused.isEmpty())
            return;
        runScript(QStringLiteral("down"));
        m_dir.reset();
    }

    // A crash of the gateway alone, and its start again; the monitor and the OSD keep what was stored.
    bool stopGateway() { return runScript(QStringLiteral("gateway-stop")); }
    bool startGateway() { return runScript(QStringLiteral("gateway-start")); }
    // A gateway that stops answering without closing anything (SIGSTOP), and its waking (SIGCONT).
    bool freezeGateway() { return runScript(QStringLiteral("gateway-freeze")); }
    bool thawGateway() { return runScript(QStringLiteral("gateway-thaw")); }
    // The gateway started again with Nagle's algorithm off (tcp_nodelay=1), or on as RGW has it by default.
    bool restartGateway(bool tcpNoDelay)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CEPH_S3_TCP_NODELAY"),
                           tcpNoDelay ? QStringLiteral("1") : QStringLiteral("0"));
        return stopGateway() && runScript(QStringLiteral("gateway-start"), environment);
    }
    // Whether the gateway runs with tcp_nodelay=1.
    bool tcpNoDelay() const
    {
        QFile configuration(clusterPath(QStringLiteral("ceph.conf")));
        static const QRegularExpression frontends(QStringLiteral("^rgw frontends = .* tcp_nodelay=1"),
                                                  QRegularExpression::MultilineOption);
        return configuration.open(QIODevice::ReadOnly)
               && frontends.match(QString::fromUtf8(configuration.readAll())).hasMatch();
    }

    QString endpoint() const { return value(QStringLiteral("S3_ENDPOINT")); }
    QString bucket() const { return value(QStringLiteral("S3_BUCKET")); }
    QString keysFile() const { return value(QStringLiteral("S3_KEYS_FILE")); }
    QString accessKey() const { return m_accessKey; }
    QString secretKey() const { return m_secretKey; }
    const QString& error() const { return m_error; }
    // Where this run's objects go in the bucket: "" for a cluster of its own, a fresh folder on one that is reused.
    const QString& runPrefix() const { return m_runPrefix; }

    // The host's options for this bucket, under a prefix of the test's own.
    QStringList hostOptions(const QString& prefix) const
    {
        return {QStringLiteral("--store"),        QStringLiteral("s3"),
                QStringLiteral("--s3-endpoint"),  endpoint(),
                QStringLiteral("--s3-bucket"),    bucket(),
                QStringLiteral("--s3-prefix"),    prefix,
                QStringLiteral("--s3-keys-file"), keysFile()};
    }

    // A signed request straight to the gateway with curl, the keys given on curl's standard input: the answer's body,
    // or an empty array with status 0 when curl failed.
    // With a body, it is sent from a file (a PUT), with the headers given.
    QByteArray request(const QString& method, const QString& pathAndQuery, int* status = nullptr,
                       const std::optional<QByteArray>& body = std::nullopt,
                       const QList<QByteArray>& headers = {}) const
    {
        QProcess curl;
        QStringList arguments = {QStringLiteral("-s"),
                                 QStringLiteral("--max-time"),
                                 QStringLiteral("20"),
                                 QStringLiteral("-X"),
                                 method,
                                 QStringLiteral("--aws-sigv4"),
                                 QStringLiteral("aws:amz:us-east-1:s3"),
                                 QStringLiteral("-K"),
                                 QStringLiteral("-"),
                                 QStringLiteral("-H"),
                                 QStringLiteral("x-amz-content-sha256: UNSIGNED-PAYLOAD"),
                                 QStringLiteral("-w"),
                                 QStringLiteral("\n%{http_code}"),
                                 endpoint() + pathAndQuery};
        QTemporaryFile sent;
        if (body) {
            if (!sent.open() || sent.write(*body) != body->size() || !sent.flush()) {
                if (status)
                    *status = 0;
                return {};
            }
            arguments << QStringLiteral("--upload-file") << sent.fileName();
        }
        for (const QByteArray& header : headers)
            arguments << QStringLiteral("-H") << QString::fromLatin1(header);
        curl.start(QStringLiteral("curl"), arguments);
        curl.write(QStringLiteral("user = \"%1:%2\"\n").arg(m_accessKey, m_secretKey).toUtf8());
        curl.closeWriteChannel();
        curl.waitForFinished(30'000);
        QByteArray out = curl.readAllStandardOutput();
        const qsizetype cut = out.lastIndexOf('\n');
        if (status)
            *status = out.mid(cut + 1).toInt();
        return out.left(cut);
    }

    // What the gateway has logged so far: a line for each request it answered, with its method, path and status.
    QByteArray gatewayLog() const
    {
        QFile log(clusterPath(QStringLiteral("log/client.rgw.a.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    // How many objects the bucket holds under a prefix (at most a thousand).
    int objectCount(const QString& prefix) const
    {
        return int(
            request(QStringLiteral("GET"), QStringLiteral("/%1?list-type=2&prefix=%2")
                                               .arg(bucket(), QString::fromLatin1(QUrl::toPercentEncoding(prefix))))
                .count("<Key>"));
    }

private:
    static constexpr int kUpTimeoutMs = 120'000;

    // A port for the gateway whose next one is free too, for the monitor.
    static quint16 freePortPair()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            QTcpServer first;
            QTcpServer second;
            if (first.listen(QHostAddress::LocalHost, 0)
                && second.listen(QHostAddress::LocalHost, quint16(first.serverPort() + 1)))
                return first.serverPort();
        }
        return 0;
    }

    // A cluster that is already up: its gateway's port from its configuration, the bucket and keys file as the script
    // makes them.
    bool reuse(const QString& folder)
    {
        m_reused = folder;
        m_dir = std::make_unique<QTemporaryDir>();
        QFile configuration(clusterPath(QStringLiteral("ceph.conf")));
        if (!configuration.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("BRENVAST_CEPH_S3 names no cluster: ") + folder;
            return false;
        }
        const QRegularExpression endpoint(QStringLiteral("beast endpoint=(127\\.0\\.0\\.1:\\d+)"));
        const auto match = endpoint.match(QString::fromUtf8(configuration.readAll()));
        if (!match.hasMatch()) {
            m_error = QStringLiteral("no gateway in ") + configuration.fileName();
            return false;
        }
        m_values.insert(QStringLiteral("S3_ENDPOINT"), QStringLiteral("http://") + match.captured(1));
        m_values.insert(QStringLiteral("S3_BUCKET"),
                        qEnvironmentVariable("CEPH_S3_BUCKET", QStringLiteral("brenvast")));
        m_values.insert(QStringLiteral("S3_KEYS_FILE"), clusterPath(QStringLiteral("keys")));
        m_runPrefix = QStringLiteral("run-%1-%2/")
                          .arg(QDateTime::currentMSecsSinceEpoch())
                          .arg(QRandomGenerator::global()->generate() % 100000);
        return readKeys();
    }

    // A file of the cluster's folder.
    QString clusterPath(const QString& name) const
    {
        return (m_reused.isEmpty() ? m_dir->filePath(QStringLiteral("c")) : m_reused) + QLatin1Char('/') + name;
    }

    bool runScript(const QString& command,
                   const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess script;
        script.setProcessEnvironment(environment);
        script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        script.start(QStringLiteral(BRENVAST_CEPH_SCRIPT), {command, clusterPath({}).chopped(1)});
        return waitForEnd(script, kUpTimeoutMs) && script.exitCode() == 0;
    }

    QString value(const QString& name) const { return m_values.value(name); }

    bool readKeys()
    {
        QFile keys(value(QStringLiteral("S3_KEYS_FILE")));
        if (!keys.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : keys.readAll().split('\n')) {
            if (line.startsWith("AWS_ACCESS_KEY_ID="))
                m_accessKey = QString::fromLatin1(line.mid(18));
            if (line.startsWith("AWS_SECRET_ACCESS_KEY="))
                m_secretKey = QString::fromLatin1(line.mid(22));
        }
        return !m_accessKey.isEmpty() && !m_secretKey.isEmpty();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_reused;
    QString m_runPrefix;
    QMap<QString, QString> m_values;
    QString m_accessKey;
    QString m_secretKey;
    QString m_error;
};
