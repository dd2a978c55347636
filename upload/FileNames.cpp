/*
 * Splits paths by text search alone, without touching the disk; the extension is cut from the bare
 * name, so a dot in a folder's name is ignored.
 */
#include "FileNames.h"

#include <QDir>

PathSyntax nativePathSyntax()
{
    return QDir::separator() == u'\\' ? PathSyntax::Windows : PathSyntax::Posix;
}

QString fileNameOfPath(const QString& path, PathSyntax syntax)
{
    qsizetype folderEnd = -1;
    if (syntax == PathSyntax::Windows)
        folderEnd = std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u':'));
    else
        folderEnd = path.lastIndexOf(u'/');
    // Without a separator folderEnd is -1, so mid(0) returns the whole path.
    return path.mid(folderEnd + 1);
}

QString extensionOfPath(const QString& path, PathSyntax syntax)
{
    const QString name = fileNameOfPath(path, syntax);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot).toLower();
}
