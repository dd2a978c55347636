#pragma once

#include "store/Store.h"

#include <openssl/evp.h>

#include <filesystem>
#include <sys/types.h>

// An upload kept in a temporary file while its SHA-256 is computed; the file goes with the object unless it was
// published under another name.
class FileIngest : public Ingest {
public:
    // Opens a new temporary file in the folder, with this mode should it be published as it is; a failure to do so is
    // the ingest's error(). Its name starts with kTempPrefix, which marks this program's leftovers.
    explicit FileIngest(const std::filesystem::path& folder, mode_t mode = 0600);
    static constexpr const char* kTempPrefix = "upload-";
    ~FileIngest() override;

    bool append(const void* data, std::size_t size) override;
    std::uint64_t size() const override { return m_size; }
    std::string_view head() const override { return m_head; }
    std::size_t readAt(std::uint64_t offset, unsigned char* buffer, std::size_t size) const override;
    std::optional<HostError> error() const override { return m_error; }

    // Both end the hashing: append() is refused after them.
    // The first 128 bits of the SHA-256 as unpadded base64url: the image's id.
    std::string id() override;
    // The whole SHA-256 in lowercase hex, as S3 wants it in x-amz-content-sha256.
    std::string sha256Hex();

    int fd() const override { return m_fd.get(); }
    const std::string& path() const { return m_path; }
    // The file now lives on under another name: nothing to remove.
    void published() { m_path.clear(); }

private:
    void finish();

    struct DigestDeleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    UniqueFd m_fd;
    std::string m_path;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> m_digest;
    std::string m_head;
    std::uint64_t m_size = 0;
    std::optional<HostError> m_error;
    bool m_finished = false;
    unsigned char m_sha256[32] = {};
};

// The errors a write to the local disk gives, as the client hears them.
HostError diskError(int error);
