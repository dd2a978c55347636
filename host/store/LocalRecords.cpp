#include "store/LocalRecords.h"

#include "base/DurableFile.h"
#include "base/UniqueFd.h"
#include "store/FileIngest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Files and folders `brenvast-host token` makes as root belong to the data folder's owner, whom the host runs as.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    bool change = false;
};

Owner ownerOf(const fs::path& folder)
{
    struct stat info {};
    if (::geteuid() != 0 || ::stat(folder.c_str(), &info) != 0 || info.st_uid == 0)
        return {};
    return {info.st_uid, info.st_gid, true};
}

void adopt(int fd, const Owner& owner)
{
    if (owner.change && ::fchown(fd, owner.uid, owner.gid) != 0)
        return; // the host may then fail to replace it, and says so when it does
}

int syncFolder(const fs::path& folder)
{
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !fd || ::fsync(fd.get()) != 0 ? errno : 0;
}
} // namespace

LocalRecords::LocalRecords(fs::path root, fs::path temp)
    : m_root(std::move(root))
    , m_temp(std::move(temp))
{}

bool LocalRecords::usable() const
{
    // No records folder yet is no records; anything else in its place is a broken store, not an empty one.
    struct stat info {};
    if (::stat(m_root.c_str(), &info) != 0)
        return errno == ENOENT;
    return S_ISDIR(info.st_mode);
}

std::variant<fs::path, int> LocalRecords::makeFolders(const fs::path& folder) const
{
    const Owner owner = ownerOf(m_root.parent_path());
    fs::path made = m_root.parent_path();
    for (const fs::path& part : fs::relative(folder, made)) {
        const fs::path parent = made;
        made /= part;
        if (::mkdir(made.c_str(), 0755) != 0) {
            if (errno != EEXIST)
                return errno;
            continue;
        }
        const UniqueFd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (fd)
            adopt(fd.get(), owner);
        // The new folder's name lives in its parent, as a file's does.
        if (const int error = syncFolder(parent))
            return error;
    }
    return made;
}

std::variant<bool, HostError> LocalRecords::put(std::string_view key, std::string_view value, Write how)
{
    if (!validKey(key))
        return HostError{400, kBadRecordKey};
    if (value.size() > kMaxValueBytes)
        return HostError{413, kRecordTooLarge};
    return publish(key, value, how);
}

std::variant<bool, HostError> LocalRecords::publish(std::string_view key, std::string_view value, Write how)
{
    static std::atomic<unsigned long> counter{0};
    // Named as an upload's, so that a host starting again takes away what a crash left of it.
    const fs::path temp = m_temp
                          / (std::string(FileIngest::kTempPrefix) + "record-" + std::to_string(::getpid()) + "-"
                             + std::to_string(++counter));
    const UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file)
        return diskError(errno);
    adopt(file.get(), ownerOf(m_root.parent_path()));
    struct Unlink {
        const fs::path& path;
        ~Unlink() { ::unlink(path.c_str()); } // gone already once published
    } unlinkTemp{temp};
    for (std::size_t written = 0; written < value.size();) {
        const ssize_t wrote = ::write(file.get(), value.data() + written, value.size() - written);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return diskError(wrote < 0 ? errno : ENOSPC);
        written += std::size_t(wrote);
    }
    const fs::path target = m_root / key;
    int error = 0;
    for (int attempt = 0; attempt < kPutAttempts; ++attempt) {
        const auto folder = makeFolders(target.parent_path());
        if (const int* failed = std::get_if<int>(&folder))
            return diskError(*failed);
        const UniqueFd folderFd(
            ::open(std::get<fs::path>(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!folderFd)
            return diskError(errno);
        error = how == Write::OnlyIfNew ? publishDurablyIfNew(file.get(), temp, folderFd.get(), target)
                                        : publishDurably(file.get(), temp, folderFd.get(), target);
        if (error == EEXIST && how == Write::OnlyIfNew)
            return false;
        // ENOENT: a remove of the folder's last record took the folder away meanwhile.
        if (error != ENOENT)
            break;
    }
    if (error)
        return diskError(error);
    return true;
}

std::variant<std::optional<std::string>, HostError> LocalRecords::get(std::string_view key) const
{
    if (!validKey(key))
        return HostError{400, kBadRecordKey};
    const UniqueFd fd(::open((m_root / key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        const int error = errno;
        if ((error == ENOENT || error == ENOTDIR || error == ELOOP) && usable())
            return std::optional<std::string>();
        return diskError(error == ENOENT || error == ENOTDIR ? EIO : error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return diskError(errno);
    if (!S_ISREG(info.st_mode))
        return std::optional<std::string>(); // a folder of other records
    std::string value;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return diskError(errno);
        if (got == 0)
            break;
        value.append(buffer, std::size_t(got));
        if (value.size() > kMaxValueBytes)
            return HostError{500, kRecordTooLarge}; // written behind the store's back
    }
    return std::optional<std::string>(std::move(value));
}

std::variant<std::vector<std::string>, HostError> LocalRecords::list(std::string_view prefix, std::size_t limit,
                                                                     std::string_view after) const
{
    if (!validPrefix(prefix) || (!after.empty() && !validKey(after)))
        return HostError{400, kBadRecordKey};
    // The folder that holds every key with the prefix: that of its whole parts.
    const std::string_view parts =
        prefix.substr(0, prefix.rfind('/') == std::string_view::npos ? 0 : prefix.rfind('/'));
    const fs::path start = m_root / parts;
    std::vector<std::string> keys;
    std::error_code error;
    fs::recursive_directory_iterator it(start, fs::directory_options::none, error);
    if (error) {
        if ((error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) && usable())
            return keys;
        return diskError(error.value());
    }
    for (std::size_t walked = 0; it != fs::recursive_directory_iterator(); it.increment(error), ++walked) {
        if (error)
            return diskError(error.value());
        if (walked >= kMaxWalked)
            return HostError{500, "记录过多，无法列出"};
        const std::string name = it->path().filename().string();
        // Not a record's name: nothing below it is one.
        if (name.empty() || name.front() == '.' || !validKey(name)) {
            if (it->is_directory(error))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(error) || it->is_symlink(error))
            continue;
        std::string key = it->path().lexically_relative(m_root).string();
        if (key.compare(0, prefix.size(), prefix) == 0 && (after.empty() || key > after))
            keys.push_back(std::move(key));
    }
    // Byte order is not the walk's: "a.b" comes before "a/b".
    std::sort(keys.begin(), keys.end());
    if (keys.size() > limit)
        keys.resize(limit);
    return keys;
}

std::optional<HostError> LocalRecords::remove(std::string_view key)
{
    if (!validKey(key))
        return HostError{400, kBadRecordKey};
    const fs::path target = m_root / key;
    if (::unlink(target.c_str()) != 0) {
        const int error = errno;
        if ((error == ENOENT || error == ENOTDIR) && usable())
            return std::nullopt;
        if (error == EISDIR)
            return std::nullopt; // a folder of other records: no record of that name
        return diskError(error == ENOENT || error == ENOTDIR ? EIO : error);
    }
    if (const int error = syncFolder(target.parent_path()))
        return diskError(error);
    // A folder left empty goes too, so that claims of deleted images leave no folders behind; a put into it at this
    // moment makes it again.
    for (fs::path folder = target.parent_path(); folder != m_root && ::rmdir(folder.c_str()) == 0;)
        folder = folder.parent_path();
    return std::nullopt;
}
