#include "SingleInstance.h"

#ifdef Q_OS_WIN
#include <windows.h>

InstanceLock acquireInstanceLock(const QString& name)
{
    // A named mutex in the session namespace, kept open for the whole run.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, reinterpret_cast<LPCWSTR>(name.utf16()));
    if (!mutex)
        return InstanceLock::Failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return InstanceLock::AlreadyRunning;
    }
    return InstanceLock::Owned;
}

#else
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

InstanceLock acquireInstanceLock(const QString& name)
{
    // The runtime folder belongs to the user and lives as long as the login, like a session's mutex namespace.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return InstanceLock::Failed;
    const QByteArray path = QFile::encodeName(folder + u'/' + name + QStringLiteral(".lock"));

    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return InstanceLock::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? InstanceLock::AlreadyRunning : InstanceLock::Failed;
    }
    return InstanceLock::Owned; // fd stays open on purpose: closing it would drop the lock
}
#endif
