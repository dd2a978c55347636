/*
 * Keeps each image as a file named by a hash of its bytes plus its type's extension, so the same
 * upload twice gives one file. begin() opens a temporary file, append() writes and hashes each
 * chunk, and commit() turns the digest into the name and publishes the file; open() finds it again
 * by id and type. A failure on the way stays in the ingest's m_error until commit() returns it.
 * Until published() is called, the ingest owns its temporary path and unlinks it when destroyed.
 */
#include "LocalStore.h"

#include "DurableFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

HostError ioError(int error)
{
    // A full disk and an exhausted quota get their own status, 507; any other error is a 500 with
    // the system's text.
    if (error == ENOSPC || error == EDQUOT)
        return {507, "存储空间不足"};
    return {500, std::string("存储失败: ") + std::strerror(error)};
}

std::string base64Url(const unsigned char* bytes, std::size_t size)
{
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a final NUL that
    // its result does not count. For 16 bytes that is 24 characters and 1; without the two '=' of
    // padding, 22 remain.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, int(size));
    text.resize(std::size_t(written));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

class LocalIngest : public Ingest {
public:
    LocalIngest(UniqueFd fd, std::string path, std::optional<HostError> error = std::nullopt)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
        , m_digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
        , m_error(std::move(error))
    {
        // An ingest born with an error has no file to write, so its digest is never set up.
        if (m_error)
            return;
        if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1)
            m_error = HostError{500, "无法计算摘要"};
    }
    ~LocalIngest() override
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    bool append(const void* data, std::size_t size) override
    {
        // The first error is final: later chunks are refused, so the file, the digest and m_size
        // are not carried on past a gap.
        if (m_error)
            return false;
        const auto* bytes = static_cast<const char*>(data);
        // Collects the first kSniffBytes over as many calls as it takes, since a chunk may be
        // smaller than that.
        if (m_head.size() < kSniffBytes)
            m_head.append(bytes, std::min(size, kSniffBytes - m_head.size()));
        if (EVP_DigestUpdate(m_digest.get(), bytes, size) != 1) {
            m_error = HostError{500, "无法计算摘要"};
            return false;
        }
        // write may take only part of the chunk or be interrupted by a signal, so it goes on from
        // done until everything is out.
        for (std::size_t done = 0; done < size;) {
            const ssize_t written = ::write(m_fd.get(), bytes + done, size - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // A write of 0 bytes sets no errno and is reported as a full disk.
                m_error = ioError(written < 0 ? errno : ENOSPC);
                return false;
            }
            done += std::size_t(written);
        }
        m_size += size;
        return true;
    }
    std::uint64_t size() const override { return m_size; }
    std::string_view head() const override { return m_head; }
    std::optional<HostError> error() const override { return m_error; }

    // The id of what was written: the first 128 bits of its SHA-256.
    std::string id()
    {
        // Finishing ends the digest, so call this once, after the last append() and only when
        // error() is empty.
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_digest.get(), digest.data(), &length);
        return base64Url(digest.data(), 16);
    }
    int fd() const { return m_fd.get(); }
    const std::string& path() const { return m_path; }
    void published() { m_path.clear(); }

private:
    UniqueFd m_fd;
    std::string m_path;
    DigestContext m_digest;
    std::string m_head;
    std::uint64_t m_size = 0;
    std::optional<HostError> m_error;
};
} // namespace

bool isImageId(std::string_view id)
{
    // This alphabet has no slash and no dot, so an id cannot lead to another folder or bring its
    // own extension.
    return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                      || c == '_';
           });
}

LocalStore::LocalStore(fs::path root)
    : m_images(root / "i")
    , m_temp(root / "tmp")
{
    fs::create_directories(m_images);
    fs::create_directories(m_temp);
    // Whatever was being received when the last run ended never became visible; it goes now.
    for (const fs::directory_entry& entry : fs::directory_iterator(m_temp))
        fs::remove_all(entry.path());
    // Kept open as long as the store: open() looks names up relative to it, and commit() hands it
    // to publishDurably.
    m_imagesFd = UniqueFd(::open(m_images.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_imagesFd)
        throw fs::filesystem_error("cannot open", m_images, std::error_code(errno, std::generic_category()));
}

std::unique_ptr<Ingest> LocalStore::begin()
{
    static std::atomic<unsigned long> counter{0};
    std::string path = (m_temp / ("upload-" + std::to_string(::getpid()) + "-" + std::to_string(++counter))).string();
    // Process id and counter keep names apart, also between threads; O_EXCL makes a clash fail
    // instead of writing into a file already there. If opening fails, the caller still gets an
    // ingest, with an empty path and the error set, so append() refuses and commit() reports why.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return std::make_unique<LocalIngest>(UniqueFd(), std::string(), ioError(errno));
    return std::make_unique<LocalIngest>(std::move(fd), std::move(path));
}

std::variant<std::string, HostError> LocalStore::commit(std::unique_ptr<Ingest> ingest, const ImageType& type)
{
    // The cast is unchecked, so the ingest must come from this class's begin().
    auto* local = static_cast<LocalIngest*>(ingest.get());
    if (const auto failed = local->error())
        return *failed;
    const std::string name = local->id() + "." + std::string(type.extension);
    const fs::path target = m_images / name;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0)
        return name; // the same bytes are there already; the temporary file goes with the ingest
    // On failure the path stays with the ingest, whose destructor then removes the temporary file.
    if (const int error = publishDurably(local->fd(), local->path(), m_imagesFd.get(), target.string()))
        return ioError(error);
    local->published();
    return name;
}

std::optional<StoredImage> LocalStore::open(std::string_view id, const ImageType& type) const
{
    if (!isImageId(id))
        return std::nullopt;
    const std::string name = std::string(id) + "." + std::string(type.extension);
    // O_NOFOLLOW refuses a symbolic link under the image's name. Size and kind are then asked of
    // the open descriptor, so they describe the very file that will be read.
    UniqueFd fd(::openat(m_imagesFd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return StoredImage{std::move(fd), std::uint64_t(info.st_size), type};
}

std::uint64_t LocalStore::imageCount() const
{
    std::error_code error;
    std::uint64_t count = 0;
    // Counts every entry in the folder, whatever its name. An error ends the loop, and the count
    // so far is returned, 0 if the folder could not be opened.
    for (fs::directory_iterator it(m_images, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}
