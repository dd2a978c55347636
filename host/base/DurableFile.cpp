#include "base/DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

int publishDurablyIfNew(int fileFd, const std::string& tempPath, int folderFd, const std::string& finalPath)
{
    if (::fsync(fileFd) != 0)
        return errno;
    // The kernel checks and names in one step, so of two writers at once exactly one finds the name free.
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // A file system without RENAME_NOREPLACE: link(2) never replaces either.
        if (::link(tempPath.c_str(), finalPath.c_str()) != 0)
            return errno;
        ::unlink(tempPath.c_str());
    }
    if (::fsync(folderFd) != 0)
        return errno;
    return 0;
}
