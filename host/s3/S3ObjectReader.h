#pragma once

#include "s3/S3Client.h"
#include "store/Store.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Streams one object from the gateway with a bounded buffer: the transfer is paused whenever a few pieces wait to be
// taken, so that memory per reader stays that small whatever the image's size.
class S3ObjectReader : public ImageStream {
public:
    // Reads the object at key through the client, which must outlive the reader.
    S3ObjectReader(const S3Client& client, std::string key);
    ~S3ObjectReader() override;
    S3ObjectReader(const S3ObjectReader&) = delete;
    S3ObjectReader& operator=(const S3ObjectReader&) = delete;

    // Starts a GET from the offset and waits for the first bytes: the answer's status, 0 if none came.
    long begin(std::uint64_t offset);
    // Starts a GET of [first, last], or from first to its end, of an object whose size is not known yet, and waits for
    // the first bytes: the answer's status. On 200 or 206, size() is the whole object's.
    long beginPart(std::uint64_t first, std::optional<std::uint64_t> last);
    std::uint64_t size() const { return m_size; }
    // What the answer to the last begin said of the object.
    S3Client::Reply reply() const { return m_request->reply(); }
    std::uint64_t length() const;

    // Reads from now on end before this byte, of an image of that size.
    void limit(std::uint64_t end, std::uint64_t size) { m_end = end < size ? end : 0; }
    void limit(std::uint64_t end) override { limit(end, m_size); }
    bool start(std::uint64_t first, std::uint64_t end) override;
    // Nothing is asked for until the first read, for an image of this size.
    void startLater(std::uint64_t size);

    long read(std::uint64_t offset, char* buffer, std::size_t size) override;
    // Checks the bytes as they are read in order from the start against the SHA-256 (lowercase hex) of the whole
    // object of this size: a read that would hand out its last byte fails instead when they differ, and mismatch is
    // called, so that an answer with other bytes than these is never whole.
    void checkWhole(std::string sha256Hex, std::uint64_t size, std::function<void()> mismatch);
    // No wait on the gateway goes past this, however many reads there are; by default each wait gets
    // S3Client::kCallDeadline of its own.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

private:
    static size_t onBody(char* data, size_t, size_t count, void* self);
    // Drives the transfer until a new piece is there or it ended. False when it failed, or the gateway sent nothing for
    // as long as a whole request may take.
    bool pump();
    void stop();
    // Takes bytes about to be handed out into the check of the whole; false when they end it and it failed.
    bool checked(std::uint64_t offset, const char* data, std::size_t count);

    const S3Client& m_client;
    const std::string m_key;
    std::unique_ptr<S3Client::Call> m_request;
    S3Client::Multi m_multi;
    std::string m_piece;
    std::size_t m_taken = 0;
    std::uint64_t m_next = 0;
    std::uint64_t m_size = 0;
    std::uint64_t m_end = 0; // 0: to the end
    bool m_ranged = false;
    bool m_paused = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    struct DigestFree {
        void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
    };
    // The check of the whole, while reads go in order from the start; null when there is none.
    std::unique_ptr<EVP_MD_CTX, DigestFree> m_digest;
    std::string m_expected;
    std::uint64_t m_checkedUpTo = 0;
    std::uint64_t m_wholeSize = 0;
    std::function<void()> m_mismatch;
};
