#pragma once

#include <QString>

// The size in bytes of whatever the path names (files of any attribute, folders too), resolved against the current
// folder; -1 when nothing is there.
qint64 fileLength(const QString& path);
