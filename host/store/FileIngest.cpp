/*
 * Streams an upload into a uniquely named temporary file, hashing the same bytes as they pass and
 * keeping the first ones in memory for head(). The first failure stays in m_error and makes later
 * appends fail at once. Asking for the digest closes the hash, so id() and sha256Hex() come after
 * the last append(), and their result means something only while error() is empty.
 */
#include "store/FileIngest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

HostError diskError(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return {507, "存储空间不足"};
    return {500, std::string("存储失败: ") + std::strerror(error)};
}

FileIngest::FileIngest(const std::filesystem::path& folder, mode_t mode)
    : m_digest(EVP_MD_CTX_new())
{
    static std::atomic<unsigned long> counter{0};
    // The process id and the counter keep names apart between processes and threads; O_EXCL
    // refuses a name already there.
    std::string path = (folder / (kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter))).string();
    m_fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!m_fd) {
        m_error = diskError(errno);
        return;
    }
    // Set only once the file is open, so the destructor never unlinks a file this object did not
    // create.
    m_path = std::move(path);
    if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1)
        m_error = HostError{500, "无法计算摘要"};
}

FileIngest::~FileIngest()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}

bool FileIngest::append(const void* data, std::size_t size)
{
    if (m_error || m_finished)
        return false;
    const auto* bytes = static_cast<const char*>(data);
    if (m_head.size() < kSniffBytes)
        m_head.append(bytes, std::min(size, kSniffBytes - m_head.size()));
    if (EVP_DigestUpdate(m_digest.get(), bytes, size) != 1) {
        m_error = HostError{500, "无法计算摘要"};
        return false;
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(m_fd.get(), bytes + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of 0 bytes sets no errno, so it counts as a full disk: 507.
            m_error = diskError(written < 0 ? errno : ENOSPC);
            return false;
        }
        done += std::size_t(written);
    }
    m_size += size;
    return true;
}

void FileIngest::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    unsigned int length = 0;
    if (!m_error && EVP_DigestFinal_ex(m_digest.get(), m_sha256, &length) != 1)
        m_error = HostError{500, "无法计算摘要"};
}

std::size_t FileIngest::readAt(std::uint64_t offset, unsigned char* buffer, std::size_t size) const
{
    // pread leaves the file position alone, so a later append() still writes at the end. A failed
    // read looks like the end of the file: 0.
    const ssize_t got = ::pread(m_fd.get(), buffer, size, off_t(offset));
    return got < 0 ? 0 : std::size_t(got);
}

std::string FileIngest::id()
{
    finish();
    return idOfSha256(m_sha256);
}

std::string FileIngest::sha256Hex()
{
    finish();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : m_sha256) {
        // High half first: the byte 0xa7 gives "a7".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}
