/*
 * Serves block list lookups from a set of ids in memory, kept in step with a text file. `contains`
 * and `containsNow` both go through `refresh`, which reads the file again only when its stamp has
 * changed; `add` appends to the file and then to the set. m_mutex guards all the mutable state, so
 * `refresh` must be called with it held.
 */
#include "store/BlockList.h"

#include "base/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
        // A last line without '\n' ends at the text's size; start then lies past the end and the
        // loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so that the number is the one an editor shows.
        ++number;
        const std::size_t first = line.find_first_not_of(kBlank);
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        // " abc \r" gives "abc". Only a leading '#' makes a comment: "abc # x" is passed on whole.
        visit(line.substr(first, line.find_last_not_of(kBlank) + 1 - first), number);
    }
}

bool BlockList::refresh(bool now) const
{
    const auto time = std::chrono::steady_clock::now();
    if (!now && m_seen && time - m_checked < kRecheck)
        return m_fault.empty();
    m_checked = time;
    // Logs a reason only when it changes, and leaves m_ids alone, so that ids read earlier stay
    // blocked.
    const auto fail = [&](const std::string& why) {
        if (why != m_fault)
            std::fprintf(stderr, "brenvast-host: cannot read the block list %s: %s; uploads get 503 until it can be\n",
                         m_file.c_str(), why.c_str());
        m_fault = why;
        m_seen.reset(); // read again at the next look
        return false;
    };
    // O_NONBLOCK keeps a FIFO at this path from hanging the open; O_NOFOLLOW makes a symbolic link
    // fail.
    UniqueFd fd(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    if (!fd && errno == ENOENT) { // nothing taken down yet
        m_ids.clear();
        // Set although there is no file, so that the once-a-second limit holds here too.
        m_seen = FileStamp{};
        m_fault.clear();
        return true;
    }
    if (!fd || ::fstat(fd.get(), &status) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return fail("it is not a file");
    // Taken before the read, so that a change made during it is judged against the older stamp at
    // the next look.
    const FileStamp stamp = FileStamp::of(status);
    if (m_seen == stamp)
        return true;
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0)
            return fail(std::strerror(errno));
        text.append(buffer, std::size_t(got));
    }
    if (!m_fault.empty())
        std::fprintf(stderr, "brenvast-host: the block list %s can be read again\n", m_file.c_str());
    m_ids = parse(text);
    m_seen = stamp;
    m_fault.clear();
    return true;
}

bool BlockList::contains(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    // The result is ignored: on a fault the answer comes from the ids last read.
    refresh(false);
    return m_ids.find(id) != m_ids.end();
}

std::optional<bool> BlockList::containsNow(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    if (!refresh(true))
        return std::nullopt;
    return m_ids.find(id) != m_ids.end();
}

bool BlockList::add(std::string_view id, std::string* error)
{
    std::lock_guard lock(m_mutex);
    UniqueFd fd(::open(m_file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kMode));
    struct stat status {};
    // Stays '\n' for an empty file, whose first id needs no line break before it.
    char last = '\n';
    bool written = fd && ::fstat(fd.get(), &status) == 0 && (S_ISREG(status.st_mode) || (errno = EISDIR, false))
                   && ::fchmod(fd.get(), (status.st_mode & 07777) | kMode) == 0
                   && (status.st_size == 0 || ::pread(fd.get(), &last, 1, status.st_size - 1) == 1);
    // A last line without its line end (a comment, say) must not swallow the id.
    std::string line = (last == '\n' ? "" : "\n") + std::string(id) + "\n";
    // Synced before the image goes, so that a crash can leave an image blocked and still there, never gone and free
    // to come back.
    written = written && ::write(fd.get(), line.data(), line.size()) == ssize_t(line.size()) && ::fsync(fd.get()) == 0;
    if (!written) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    // m_seen is left as it was, so the next look compares the file's stamp afresh.
    m_ids.insert(std::string(id));
    return true;
}
