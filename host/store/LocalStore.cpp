#include "store/LocalStore.h"

#include "base/DurableFile.h"
#include "store/FileIngest.h"
#include "store/UploadFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace fs = std::filesystem;

namespace {
constexpr const char* kLockName = ".lock";
constexpr const char* kBlockList = "blocked";
constexpr const char* kRecords = "r";
// Held shared by a host while it stores an image, and alone by `remove` while it blocks and deletes one, so that no
// upload can bring back what a removal deletes.
constexpr const char* kRemovalLock = ".removing";
// Set on an image stored by an upload with a claim, on its file before it is published, so that the mark and the
// image appear together: an image without it was stored before claims existed.
constexpr const char* kClaimedMark = "user.brenvast.claimed";
} // namespace

LocalStore::LocalStore(fs::path root, Unlocked)
    : m_root(root)
    , m_images(root / "i")
    , m_temp(root / UploadFolder::kName)
    , m_blocked(root / kBlockList)
    , m_records(root / kRecords, m_temp)
{
    m_imagesFd = UniqueFd(::open(m_images.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_imagesFd)
        throw std::runtime_error("cannot open " + m_images.string() + ": " + std::strerror(errno));
}

LocalStore::LocalStore(fs::path root, std::uint64_t maxBytes)
    : m_root(root)
    , m_images(root / "i")
    , m_temp(root / UploadFolder::kName)
    , m_blocked(root / kBlockList)
    , m_records(root / kRecords, m_temp)
    , m_maxBytes(maxBytes)
{
    const auto failed = [&](const std::string& what, const fs::path& path, int error = errno) {
        return std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
    };
    std::error_code error;
    fs::create_directories(root, error);
    // A second host on the same folder would delete the first one's uploads as leftovers, and race it on names.
    // Read-only, so that holding it does not keep the file system from being made read-only.
    m_lock = UniqueFd(::open((root / kLockName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_lock)
        throw failed("cannot open the lock file in", root);
    if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw std::runtime_error("another brenvast-host is using the data folder " + root.string());
        throw failed("cannot lock", root / kLockName);
    }
    if (fs::create_directories(m_images, error); error)
        throw failed("cannot create", m_images, error.value());
    // Whatever this program was receiving when its last run ended never became visible; it goes now.
    if (error = UploadFolder::prepare(m_temp); error)
        throw failed("cannot create", m_temp, error.value());
    // Found now rather than as a 500 on every upload.
    if (auto probe = begin(); probe->error() || !probe->append("", 0))
        throw std::runtime_error("cannot write in the data folder " + m_temp.string() + ": "
                                 + probe->error().value_or(HostError{}).message);
    m_imagesFd = UniqueFd(::open(m_images.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_imagesFd)
        throw failed("cannot open", m_images);
    // Counted once here and kept up to date after, for the store's size limit.
    m_bytes = countBytes();
    m_counted = std::chrono::steady_clock::now();
}

std::uint64_t LocalStore::countBytes() const
{
    std::error_code error;
    std::uint64_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_images, error))
        bytes += entry.is_regular_file(error) ? entry.file_size(error) : 0;
    return bytes;
}

std::optional<std::uint64_t> LocalStore::storedBytes() const
{
    std::lock_guard lock(m_sizeMutex);
    return m_bytes;
}

bool LocalStore::reserve(std::int64_t bytes)
{
    const auto fits = [&] {
        return m_maxBytes == 0 || bytes <= 0 || std::int64_t(m_bytes) + m_reserved + bytes <= std::int64_t(m_maxBytes);
    };
    std::lock_guard lock(m_sizeMutex);
    // `remove` deletes files in another process: before refusing, count again, at most once a second.
    if (!fits() && std::chrono::steady_clock::now() - m_counted >= std::chrono::seconds(1)) {
        m_bytes = countBytes();
        m_counted = std::chrono::steady_clock::now();
    }
    if (!fits())
        return false;
    m_reserved += bytes;
    return true;
}

std::unique_ptr<Ingest> LocalStore::begin()
{
    // Published as it is, readable by others, as a web server in front of the folder would need.
    return std::make_unique<FileIngest>(m_temp, 0644);
}

std::variant<std::string, HostError> LocalStore::commit(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                                        const CommitClaim* claim)
{
    auto* local = static_cast<FileIngest*>(ingest.get());
    if (const auto failed = local->error())
        return *failed;
    const std::string id = local->id();
    const std::string name = storedName(id, type);
    const fs::path target = m_images / name;
    // The list as it is now, not as it was a second ago: a removal that has begun must see no upload bring the image
    // back, and one found still stored is deleted now.
    const UniqueFd removals = lockRemovals(LOCK_SH);
    if (!removals)
        return diskError(errno);
    const std::optional<bool> blocked = m_blocked.containsNow(id);
    if (!blocked)
        return HostError{503, kBlockListUnreadable};
    if (*blocked) {
        deleteFiles(id);
        return HostError{451, kRemovedMessage};
    }
    // Before the look at what is stored: a delete of the image under way ends first.
    if (claim)
        if (auto failed = claim->ready())
            return *std::move(failed);
    struct stat existing {};
    const bool there = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    // The same bytes are there already, unless the stored file was damaged since: then this upload replaces it.
    if (there && std::uint64_t(existing.st_size) == local->size())
        return name; // the temporary file goes with the ingest
    const std::int64_t grows = std::int64_t(local->size()) - (there ? std::int64_t(existing.st_size) : 0);
    if (!reserve(grows))
        return HostError{507, "图床的存储空间已满"};
    // The file system keeps no mark (no user xattrs): the image is stored as one of unknown owners.
    if (claim && ::fsetxattr(local->fd(), kClaimedMark, "1", 1, 0) != 0)
        std::fprintf(stderr, "brenvast-host: cannot mark %s as claimed (%s): no delete link will delete it\n",
                     name.c_str(), std::strerror(errno));
    const int error = publishDurably(local->fd(), local->path(), m_imagesFd.get(), target.string());
    std::lock_guard lock(m_sizeMutex);
    m_reserved -= grows;
    if (error)
        return diskError(error);
    local->published();
    m_bytes = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(m_bytes) + grows));
    return name;
}

std::optional<StoredImage> LocalStore::open(std::string_view id, const ImageType& type,
                                            std::optional<HostError>* failure) const
{
    if (!isImageId(id))
        return std::nullopt;
    const std::string name = storedName(id, type);
    UniqueFd fd(::openat(m_imagesFd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Not there, or not a plain file (a link is never followed): not stored. Anything else is the disk's fault.
    if (!fd && errno != ENOENT && errno != ELOOP && failure)
        *failure = diskError(errno);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return StoredImage{std::move(fd), std::uint64_t(info.st_size), type};
}

UniqueFd LocalStore::lockRemovals(int how) const
{
    UniqueFd fd(::open((m_root / kRemovalLock).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd && ::flock(fd.get(), how) != 0)
        return {};
    return fd;
}

std::vector<std::string> LocalStore::deleteFiles(std::string_view id)
{
    std::vector<std::string> names;
    for (const std::string& name : namesOfId(id)) {
        struct stat info {};
        if (::fstatat(m_imagesFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && ::unlinkat(m_imagesFd.get(), name.c_str(), 0) == 0) {
            std::lock_guard lock(m_sizeMutex);
            m_bytes -= std::min<std::uint64_t>(m_bytes, std::uint64_t(info.st_size));
            names.push_back(name);
        }
    }
    if (!names.empty())
        ::fsync(m_imagesFd.get());
    return names;
}

std::vector<std::string> LocalStore::remove(std::string_view id)
{
    std::vector<std::string> names;
    if (!isImageId(id))
        return names;
    const UniqueFd removals = lockRemovals(LOCK_EX);
    if (!removals)
        throw std::runtime_error("cannot lock " + (m_root / kRemovalLock).string() + ": " + std::strerror(errno));
    for (const std::string& name : namesOfId(id)) {
        struct stat info {};
        if (::fstatat(m_imagesFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            names.push_back(name);
    }
    if (names.empty())
        return names;
    std::string error;
    if (!m_blocked.add(id, &error))
        throw std::runtime_error("cannot write the block list: " + error);
    deleteFiles(id);
    return names;
}

std::variant<Store::ClaimMark, HostError> LocalStore::claimMark(std::string_view id, const ImageType& type) const
{
    if (!isImageId(id))
        return ClaimMark::NotStored;
    const UniqueFd fd(::openat(m_imagesFd.get(), storedName(id, type).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && (errno == ENOENT || errno == ELOOP))
        return ClaimMark::NotStored;
    if (!fd)
        return diskError(errno);
    char mark = 0;
    return ::fgetxattr(fd.get(), kClaimedMark, &mark, 1) == 1 && mark == '1' ? ClaimMark::Marked : ClaimMark::Unmarked;
}

std::optional<HostError> LocalStore::erase(std::string_view id, const ImageType& type)
{
    if (!isImageId(id))
        return std::nullopt;
    // As a commit holds it: a removal running beside waits for this, and this for it.
    const UniqueFd removals = lockRemovals(LOCK_SH);
    if (!removals)
        return diskError(errno);
    const std::string name = storedName(id, type);
    struct stat info {};
    if (::fstatat(m_imagesFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(diskError(errno));
    if (::unlinkat(m_imagesFd.get(), name.c_str(), 0) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(diskError(errno));
    {
        std::lock_guard lock(m_sizeMutex);
        m_bytes -= std::min<std::uint64_t>(m_bytes, std::uint64_t(info.st_size));
    }
    // Gone for good before the claim that asked is: a crash before the sync would bring the image back without it.
    if (::fsync(m_imagesFd.get()) != 0)
        return diskError(errno);
    return std::nullopt;
}

bool LocalStore::isBlocked(std::string_view id) const
{
    return m_blocked.contains(id);
}

bool LocalStore::healthy()
{
    // A small file written, synced, read back and removed where uploads are written.
    auto probe = begin();
    static constexpr char kProbe[] = "ok";
    unsigned char back[sizeof kProbe] = {};
    const auto* local = static_cast<FileIngest*>(probe.get());
    return probe->append(kProbe, sizeof kProbe) && ::fsync(local->fd()) == 0
           && probe->readAt(0, back, sizeof back) == sizeof back && std::memcmp(back, kProbe, sizeof back) == 0;
}
