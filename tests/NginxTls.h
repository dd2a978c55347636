#pragma once

#include "ProcessEnd.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// nginx as an operator puts it in front of a host: TLS on 127.0.0.1 with the test CA's certificate for 127.0.0.1 and
// localhost, the client's address and scheme passed on, bodies as large as the host takes. Stopped with the object.
class NginxTls {
public:
    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("nginx")).isEmpty(); }

    // Trusts the test CA in this process's default TLS configuration, as a machine that installed it would.
    static void trustTestCa()
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QStringLiteral(BRENVAST_TEST_CERTS "/ca.pem"));
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    // Its port is chosen at once, so that the host behind it can be told its public URL before nginx starts.
    NginxTls()
        : m_port(freePort())
    {}
    ~NginxTls() { stop(); }

    // Proxies https://127.0.0.1:port() to the host on hostPort; false with nginx's words in error() if it did not
    // come up.
    bool start(quint16 hostPort)
    {
        if (!m_dir.isValid() || !m_port)
            return false;
        const QString root = m_dir.path();
        QDir(root).mkpath(QStringLiteral("body"));
        QDir(root).mkpath(QStringLiteral("proxy"));
        QFile conf(root + QStringLiteral("/nginx.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write(QStringLiteral(R"(daemon off;
worker_processes 1;
error_log %1/error.log info;
pid %1/nginx.pid;
events { worker_connections 64; }
http {
    access_log %1/access.log;
    client_body_temp_path %1/body;
    proxy_temp_path %1/proxy;
    client_max_body_size 21m;
    proxy_set_header Host $host:$server_port;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_set_header X-Forwarded-Proto $scheme;
    server {
        listen 127.0.0.1:%2 ssl;
        ssl_certificate %3/server.pem;
        ssl_certificate_key %3/server.key;
        location / { proxy_pass http://127.0.0.1:%4; }
    }
}
)")
                       .arg(root)
                       .arg(m_port)
                       .arg(QStringLiteral(BRENVAST_TEST_CERTS))
                       .arg(hostPort)
                       .toUtf8());
        conf.close();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("nginx"), {QStringLiteral("-c"), conf.fileName(), QStringLiteral("-p"), root});
        if (!m_process->waitForStarted())
            return false;
        // Up once it accepts connections; a bounded wait.
        return QTest::qWaitFor(
                   [&] {
                       if (m_process->state() == QProcess::NotRunning)
                           return true;
                       QTcpSocket probe;
                       probe.connectToHost(QStringLiteral("127.0.0.1"), m_port);
                       return probe.waitForConnected(200);
                   },
                   10'000)
               && m_process->state() == QProcess::Running;
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!waitForEnd(*m_process, 10'000))
            m_process->kill(), waitForEnd(*m_process);
        m_process.reset();
    }

    quint16 port() const { return m_port; }
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QString error() const
    {
        QFile log(m_dir.path() + QStringLiteral("/error.log"));
        return (m_process ? QString::fromUtf8(m_process->readAll()) : QString())
               + (log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString());
    }
    // What nginx wrote of each request: what a proxy in front of the host keeps.
    QByteArray accessLog() const
    {
        QFile log(m_dir.path() + QStringLiteral("/access.log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

private:
    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};
