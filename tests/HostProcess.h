#pragma once

#include "ProcStatus.h"
#include "ProcessEnd.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <csignal>

// The real brenvast-host as a child process on loopback, with a data folder of the test's.
class HostProcess {
public:
    explicit HostProcess(QString dataFolder)
        : m_data(std::move(dataFolder))
    {}
    ~HostProcess() { stop(); }

    // A program that start() runs the host through, with its arguments before the host's: one that execs it, so that
    // the process is the host's.
    void setLauncher(QStringList launcher) { m_launcher = std::move(launcher); }

    // Starts it on the port (0: any free one) and waits until it listens; false if it did not.
    bool start(const QStringList& extra = {}, quint16 port = 0)
    {
        stop();
        m_process = std::make_unique<QProcess>();
        QStringList arguments = QStringList{QStringLiteral(BRENVAST_HOST_BINARY), QStringLiteral("--listen"),
                                            QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--data"), m_data}
                                + extra;
        arguments = m_launcher + arguments;
        m_process->start(arguments.takeFirst(), arguments);
        if (!m_process->waitForStarted())
            return false;
        m_output.clear();
        const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
        const bool up = QTest::qWaitFor(
            [&] {
                return listening.match(QString::fromUtf8(output())).hasMatch()
                       || m_process->state() == QProcess::NotRunning;
            },
            10'000);
        const auto match = listening.match(QString::fromUtf8(output()));
        if (!up || !match.hasMatch())
            return false;
        m_port = quint16(match.captured(1).toUInt());
        return true;
    }

    // SIGTERM, as a service manager would stop it.
    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!waitForEnd(*m_process, 15'000))
            m_process->kill(), waitForEnd(*m_process);
        m_process.reset();
    }

    // SIGKILL: a crash at whatever point it is.
    void crash()
    {
        m_process->kill();
        waitForEnd(*m_process);
        m_process.reset();
    }

    // Everything it wrote to stderr so far: the start-up line, then one line per request.
    QByteArray output()
    {
        if (m_process)
            m_output += m_process->readAllStandardError();
        return m_output;
    }
    // Once it has ended (a start that failed, say): its exit code.
    int exitCode() const
    {
        return m_process && m_process->state() == QProcess::NotRunning ? m_process->exitCode() : -1;
    }
    void signal(int number) { ::kill(pid_t(pid()), number); }

    // Asks it to stop (SIGTERM) without waiting; finished() tells when it has.
    void requestStop() { m_process->terminate(); }
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    bool finished(int exitCode, int waitMs)
    {
        return waitForEnd(*m_process, waitMs) && m_process->exitStatus() == QProcess::NormalExit
               && m_process->exitCode() == exitCode;
    }

    quint16 port() const { return m_port; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }

    // A figure from its /proc status in kB ("VmRSS:", "VmHWM:").
    qint64 kilobytes(const char* field) const { return procStatusKilobytes(pid(), field); }

private:
    QString m_data;
    QStringList m_launcher;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};
