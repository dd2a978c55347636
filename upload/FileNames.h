#pragma once

#include <QString>

// How a path names its folders. Windows ends the folder part at a backslash or a drive colon (a forward slash is
// kept in the name); POSIX at a slash, where a backslash is an ordinary character.
enum class PathSyntax { Windows, Posix };

PathSyntax nativePathSyntax();

// The file's name without its folder.
QString fileNameOfPath(const QString& path, PathSyntax syntax = nativePathSyntax());

// The extension from the last dot of the file's name, dot included, in lower case; empty when the name has no dot.
QString extensionOfPath(const QString& path, PathSyntax syntax = nativePathSyntax());
