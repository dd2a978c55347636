#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The ids of images taken down, one a line in a file beside the images. A running host sees what `remove` adds
// without a restart: it looks at the file's change time at most once a second.
class BlockList {
public:
    static constexpr std::chrono::seconds kRecheck{1};

    explicit BlockList(std::filesystem::path file);

    // The ids in a list's text, one a line. Read leniently, since people edit it: CRLF line ends, white space around
    // an id, blank lines and '#' comments, and a last line without its line end.
    static std::set<std::string, std::less<>> parse(std::string_view text);
    // The same reading, a line at a time: each line that holds something, trimmed, goes to the visitor with its number
    // (from 1), so that a caller can keep the ids as it likes and judge what is not one.
    static void parse(std::string_view text, const std::function<void(std::string_view, std::size_t)>& visit);

    bool contains(std::string_view id) const;
    // Adds the id durably; false with errno's reason when the file cannot be written.
    bool add(std::string_view id, std::string* error);

private:
    void refresh() const;

    const std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    mutable std::set<std::string, std::less<>> m_ids;
    mutable std::optional<std::filesystem::file_time_type> m_seen;
    mutable std::uintmax_t m_seenSize = 0;
    mutable std::chrono::steady_clock::time_point m_checked{};
};
