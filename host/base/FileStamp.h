#pragma once

#include <sys/stat.h>

// What tells one version of a file from the next: an edit in place that keeps the time still changes the change
// time, and a file put in its place has another inode.
struct FileStamp {
    bool operator==(const FileStamp&) const = default;
    long long modified = 0;
    long long changed = 0;
    long long size = -1;
    unsigned long long inode = 0;

    static FileStamp of(const struct stat& status)
    {
        const auto nanoseconds = [](const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; };
        return {nanoseconds(status.st_mtim), nanoseconds(status.st_ctim), status.st_size, status.st_ino};
    }
};
