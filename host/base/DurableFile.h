#pragma once

#include <string>

// Makes a fully written temporary file visible under its final name so that a crash at any moment leaves either the
// whole file there or nothing. Returns 0 or the errno of the step that failed.
int publishDurably(int fileFd, const std::string& tempPath, int folderFd, const std::string& finalPath);

// The same, but only when nothing has the final name yet: EEXIST when something has, even when another process
// publishes under it at the same moment. The temporary file is left where it was then.
int publishDurablyIfNew(int fileFd, const std::string& tempPath, int folderFd, const std::string& finalPath);
