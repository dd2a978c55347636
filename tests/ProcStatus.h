#pragma once

#include <QFile>

// A figure from a process's /proc status in kB ("VmRSS:", "VmHWM:"); -1 where there is none. 0 is this process.
inline qint64 procStatusKilobytes(qint64 pid, const char* field)
{
    QFile status(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
