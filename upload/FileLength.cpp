/*
 * Measures a path through QFileInfo; an empty file gives 0, not -1.
 */
#include "FileLength.h"

#include <QFileInfo>

qint64 fileLength(const QString& path)
{
    if (path.isEmpty())
        return -1;
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}
