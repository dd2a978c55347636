// One copy per log-on session, checked with real processes of the program.
#include "ProcessEnd.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Starts the real program with a private runtime directory and watches the lock file it keeps
// there. Each test waits until the first copy holds the lock, then either launches a second or
// kills the first. Processes in m_processes are ended by cleanup() before their directory is
// removed.
class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void secondLaunchEndsSilentlyAndTheFirstGoesOn();
    void aKilledCopyLeavesTheLockFree();

private:
    std::unique_ptr<QProcess> launch();
    // True while some process holds the session's lock.
    bool lockHeld() const;

    std::unique_ptr<QTemporaryDir> m_runtime;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

void TestSingleInstance::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    QFile::setPermissions(m_runtime->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestSingleInstance::cleanup()
{
    for (auto& process : m_processes) {
        process->kill();
        process->waitForFinished();
    }
    m_processes.clear();
    m_runtime.reset();
}

// Returns once the process has started, which does not yet mean it holds the lock; callers poll
// lockHeld() for that.
std::unique_ptr<QProcess> TestSingleInstance::launch()
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(env);
    // Only stderr is passed through, so stdout can still be read and checked for silence.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(BRENVAST_BINARY), {});
    // QVERIFY cannot be used in a function that returns a value, so a failed start aborts the run.
    if (!process->waitForStarted())
        qFatal("cannot start %s", BRENVAST_BINARY);
    return process;
}

bool TestSingleInstance::lockHeld() const
{
    const QByteArray path = QFile::encodeName(m_runtime->filePath(QStringLiteral("Quorlin.lock")));
    // Without O_CREAT a missing file is left missing and counts as not held.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared, non-blocking request fails at once while another process has an exclusive lock. If
    // it succeeds, closing the descriptor gives the lock back.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void TestSingleInstance::secondLaunchEndsSilentlyAndTheFirstGoesOn()
{
    QProcess* first = m_processes.emplace_back(launch()).get();
    // Without this wait the second copy could take the lock first.
    QTRY_VERIFY_WITH_TIMEOUT(lockHeld(), 20'000);

    QProcess* second = m_processes.emplace_back(launch()).get();
    QVERIFY(waitForEnd(*second, 10'000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(second->readAllStandardOutput(), QByteArray());

    // Gives the first copy time to show any ill effect of the second launch.
    QTest::qWait(200);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(lockHeld());
}

void TestSingleInstance::aKilledCopyLeavesTheLockFree()
{
    auto first = launch();
    QTRY_VERIFY_WITH_TIMEOUT(lockHeld(), 20'000);
    first->kill(); // SIGKILL: nothing of the program's own runs
    QVERIFY(waitForEnd(*first));
    // Checked once, without polling: the kernel drops a flock when the process's last descriptor
    // for it closes, even after SIGKILL.
    QVERIFY(!lockHeld());

    QProcess* next = m_processes.emplace_back(launch()).get();
    QTRY_VERIFY_WITH_TIMEOUT(lockHeld(), 20'000);
    QCOMPARE(next->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
