#pragma once

#include <QString>

enum class InstanceLock {
    Owned,          // this process is the one copy; the lock is held until the process ends
    AlreadyRunning, // another copy in this log-on session holds it
    Failed,         // the lock could not be made at all
};

// Takes the session-wide lock of the given name. The lock is never released by the program: the system lets go of
// it when the process ends, however it ends.
InstanceLock acquireInstanceLock(const QString& name);
