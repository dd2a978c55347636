#pragma once

#include "base/FileStamp.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>

// The ids of images taken down, one a line in a file beside the images. A running host sees what `remove` adds
// without a restart: it looks at the file at most once a second, and at once before it stores anything.
class BlockList {
public:
    static constexpr std::chrono::seconds kRecheck{1};
    // What the file is made readable as, whatever the umask of whoever runs `remove`: the host may run as a user of
    // its own.
    static constexpr mode_t kMode = 0644;

    explicit BlockList(std::filesystem::path file);

    // The ids in a list's text, one a line. Read leniently, since people edit it: CRLF line ends, white space around
    // an id, blank lines and '#' comments, and a last line without its line end.
    static std::set<std::string, std::less<>> parse(std::string_view text);
    // The same reading, a line at a time: each line that holds something, trimmed, goes to the visitor with its number
    // (from 1), so that a caller can keep the ids as it likes and judge what is not one.
    static void parse(std::string_view text, const std::function<void(std::string_view, std::size_t)>& visit);

    // From the list as last read, at most a second ago; a list that cannot be read keeps what was read before.
    bool contains(std::string_view id) const;
    // From the list as it is now; nothing when it cannot be read (it is no file, or not readable): then anything may
    // be blocked.
    std::optional<bool> containsNow(std::string_view id) const;
    // Adds the id durably; false with errno's reason when the file cannot be written.
    bool add(std::string_view id, std::string* error);

private:
    // Reads the file again if it changed, and if a second has passed or now is set. False when it cannot be read.
    bool refresh(bool now) const;

    const std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    mutable std::set<std::string, std::less<>> m_ids;
    mutable std::optional<FileStamp> m_seen;
    mutable std::string m_fault; // why the file could not be read at the last look, empty if it could
    mutable std::chrono::steady_clock::time_point m_checked{};
};
