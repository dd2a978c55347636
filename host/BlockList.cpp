#include "BlockList.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

BlockList::BlockList(std::filesystem::path file)
    : m_file(std::move(file))
{}

void BlockList::refresh() const
{
    const auto now = std::chrono::steady_clock::now();
    if (m_seen && now - m_checked < kRecheck)
        return;
    m_checked = now;
    std::error_code error;
    const auto changed = std::filesystem::last_write_time(m_file, error);
    const auto size = error ? 0 : std::filesystem::file_size(m_file, error);
    if (error) {
        m_ids.clear();
        m_seen = std::filesystem::file_time_type::min();
        return;
    }
    if (m_seen == changed && m_seenSize == size)
        return;
    std::ifstream in(m_file);
    std::set<std::string, std::less<>> ids;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#')
            ids.insert(line);
    m_ids = std::move(ids);
    m_seen = changed;
    m_seenSize = size;
}

bool BlockList::contains(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    refresh();
    return m_ids.find(id) != m_ids.end();
}

bool BlockList::add(std::string_view id, std::string* error)
{
    std::lock_guard lock(m_mutex);
    UniqueFd fd(::open(m_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    const std::string line = std::string(id) + "\n";
    // Synced before the image goes, so that a crash can leave an image blocked and still there, never gone and free
    // to come back.
    if (!fd || ::write(fd.get(), line.data(), line.size()) != ssize_t(line.size()) || ::fsync(fd.get()) != 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    m_ids.insert(std::string(id));
    return true;
}
