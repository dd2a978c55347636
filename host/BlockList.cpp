#include "BlockList.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

BlockList::BlockList(std::filesystem::path file)
    : m_file(std::move(file))
{}

std::set<std::string, std::less<>> BlockList::parse(std::string_view text)
{
    std::set<std::string, std::less<>> ids;
    parse(text, [&](std::string_view id, std::size_t) { ids.emplace(id); });
    return ids;
}

void BlockList::parse(std::string_view text, const std::function<void(std::string_view, std::size_t)>& visit)
{
    constexpr std::string_view kBlank = " \t\r\v\f";
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::size_t first = line.find_first_not_of(kBlank);
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        visit(line.substr(first, line.find_last_not_of(kBlank) + 1 - first), number);
    }
}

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
    std::ifstream in(m_file, std::ios::binary);
    m_ids = parse(std::string(std::istreambuf_iterator<char>(in), {}));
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
