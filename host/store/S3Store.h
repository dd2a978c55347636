#pragma once

#include "CircuitBreaker.h"
#include "S3Config.h"
#include "Store.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>

// Images as objects in an S3 bucket: <prefix><id>.<ext>. Uploads are kept in a local temporary file while they are
// hashed, then sent in one PUT that only creates; images are streamed back from the bucket a little at a time. All
// requests are libcurl's, signed by libcurl (CURLOPT_AWS_SIGV4). Several hosts may share one bucket.
class S3Store : public Store {
public:
    // A commit tries this many times, waiting longer each time, before the client hears 503.
    static constexpr int kCommitAttempts = 4;
    static constexpr std::chrono::milliseconds kFirstRetryPause{100};
    // Every request to the gateway is bounded, so that one that stops answering costs the client a 503 within
    // moments, well inside the host's own request time-out, rather than a server thread held for as long as it sleeps.
    static constexpr std::chrono::seconds kConnectTimeout{3};
    // A transfer that moves fewer than kStallBytes in kStallTime is given up.
    static constexpr long kStallBytes = 1024;
    static constexpr std::chrono::seconds kStallTime{5};
    // The whole of a request without a large body, and the wait for an image's first bytes.
    static constexpr std::chrono::seconds kCallDeadline{10};
    // A commit, all attempts together, gets kCallDeadline and one second for each this many bytes.
    static constexpr std::uint64_t kCommitBytesPerSecond = 2 * 1024 * 1024;
    // Once the gateway failed to answer, requests get 503 at once for this long; then one goes out as a trial.
    static constexpr std::chrono::seconds kBreakerCoolDown{1};
    // Kept with every image: the SHA-256 of its bytes (lowercase hex) and their count. An object whose checksum or
    // size does not keep its name's promise is not served, and the next upload of the same bytes replaces it.
    static constexpr const char* kChecksumHeader = "x-amz-meta-sha256";
    static constexpr const char* kSizeHeader = "x-amz-meta-size";
    // The block list's largest size: about 700,000 ids. One past it is a fault, and `remove` refuses to grow it.
    static constexpr std::size_t kMaxBlockListBytes = 16 * 1024 * 1024;

    // Checks that the bucket answers to these keys. The store, or one line saying whether the endpoint, the bucket or
    // the keys are wrong. The host's data folder keeps uploads while they arrive (DATA/.incoming, emptied of this
    // program's leftovers). The ids taken down are one object in the bucket beside the images (prefix "i/":
    // "i.blocked"), shared by every host on it.
    static std::variant<std::unique_ptr<S3Store>, std::string> connect(S3Config config,
                                                                       const std::filesystem::path& dataFolder);
    ~S3Store() override;

    std::unique_ptr<Ingest> begin() override;
    std::variant<std::string, HostError> commit(std::unique_ptr<Ingest> ingest, const ImageType& type) override;
    std::optional<StoredImage> open(std::string_view id, const ImageType& type,
                                    std::optional<HostError>* failure = nullptr) const override;
    // A HEAD: the bytes are fetched only when read, and only those asked for.
    std::optional<StoredImage> describe(std::string_view id, const ImageType& type,
                                        std::optional<HostError>* failure = nullptr) const override;
    // Blocks the id in the bucket's block list, then deletes its objects.
    std::vector<std::string> remove(std::string_view id) override;
    bool isBlocked(std::string_view id) const override;
    // Whether the bucket answered the last look (at most a second ago) and the gateway is not known to be down since;
    // it never waits on the gateway.
    bool healthy() override;
    bool remote() const override { return true; }
    // Nothing lists the bucket, so there is no count.
    std::optional<std::uint64_t> storedBytes() const override { return std::nullopt; }

    // One signed libcurl request to an object (or, with an empty name, the bucket), sharing this store's connections.
    struct Request;
    std::unique_ptr<Request> request(const std::string& objectName, const char* payloadSha256) const;

private:
    S3Store(S3Config config, const std::filesystem::path& dataFolder);
    // The status of a request without a body (HEAD or DELETE) to an object, or the bucket; 0 when none came.
    long statusOf(const char* method, const std::string& objectName, bool probe = false) const;
    // A HEAD on an image's object: its status, and on 200 what breaks its name's promise, if anything.
    long checkStored(const std::string& name, std::string_view id, std::string* wrong,
                     std::uint64_t* size = nullptr) const;
    // Runs a request unless the gateway is known to be down, and notes whether it answered. True when an answer came.
    // A probe goes out even then: it is how the host learns that the gateway is back.
    bool perform(Request& call, bool probe = false) const;
    // Whether the gateway answered (any status below 500); logs when that changes.
    void noteAnswer(int result, long status) const;
    // A request to a key as it is, without the prefix.
    std::unique_ptr<Request> requestKey(const std::string& key, const char* payloadSha256) const;
    // A small object read whole (unless its ETag is ifNoneMatch: 304; tooLarge when past kMaxBlockListBytes), and
    // written whole, with a condition header if one is given.
    long getObject(const std::string& key, const std::string& ifNoneMatch, std::string* body, std::string* etag,
                   bool probe = false, bool* tooLarge = nullptr) const;
    long putObject(const std::string& key, const std::string& body, const std::string& condition = {}) const;

    class Connections;
    class SharedBlockList;
    S3Config m_config;
    std::filesystem::path m_temp;
    std::unique_ptr<Connections> m_connections;
    mutable CircuitBreaker m_breaker{kBreakerCoolDown};
    std::unique_ptr<SharedBlockList> m_blocked;
};
