#pragma once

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
    static constexpr std::chrono::seconds kConnectTimeout{5};
    // A transfer that moves fewer than kStallBytes in kStallTime is given up.
    static constexpr long kStallBytes = 1024;
    static constexpr std::chrono::seconds kStallTime{15};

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
    // Blocks the id in the bucket's block list, then deletes its objects.
    std::vector<std::string> remove(std::string_view id) override;
    bool isBlocked(std::string_view id) const override;
    // A signed HEAD on the bucket.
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
    long statusOf(const char* method, const std::string& objectName) const;
    // A request to a key as it is, without the prefix.
    std::unique_ptr<Request> requestKey(const std::string& key, const char* payloadSha256) const;
    // A small object read whole (unless its ETag is ifNoneMatch: 304), and written whole.
    long getObject(const std::string& key, const std::string& ifNoneMatch, std::string* body, std::string* etag) const;
    long putObject(const std::string& key, const std::string& body) const;

    class Connections;
    class SharedBlockList;
    S3Config m_config;
    std::filesystem::path m_temp;
    std::unique_ptr<Connections> m_connections;
    std::unique_ptr<SharedBlockList> m_blocked;
};
