#include "base/DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

int publishDurably(int fileFd, const std::string& tempPath, int folderFd, const std::string& finalPath)
{
    // The data must be on disk before the name points at it; otherwise a crash could leave a named, empty file.
    if (::fsync(fileFd) != 0)
        return errno;
    // rename() swaps the name in one step: readers see the old state or the whole new file.
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0)
        return errno;
    // The new name itself lives in the folder; until the folder is synced a crash could forget it.
    if (::fsync(folderFd) != 0)
        return errno;
    return 0;
}
