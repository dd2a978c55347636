#pragma once

#include "store/Records.h"

#include <chrono>
#include <string>

class S3Client;

// Records as objects beside the images: with the prefix "i/", the record "a/b" is the object "i.records/a/b", which
// neither serving nor listing images ever meets. Every call goes to the bucket, through the client's circuit breaker;
// nothing is held in memory, so every host on the bucket sees a write at once.
class S3Records : public Records {
public:
    // A write the gateway failed (5xx, or two writers of one key at once: 409) is tried this many times in all.
    static constexpr int kPutAttempts = 3;
    static constexpr std::chrono::milliseconds kFirstRetryPause{50};
    // Keys in one answer of the bucket's list (S3's own cap), and answers in one list at most.
    static constexpr std::size_t kKeysPerPage = 1000;
    static constexpr std::size_t kMaxPages = 1000;
    // An answer to a list of kKeysPerPage keys of kMaxKeyBytes each fits in this, with the XML around them.
    static constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;

    explicit S3Records(const S3Client& client);

    std::variant<bool, HostError> put(std::string_view key, std::string_view value, Write how) override;
    std::variant<std::optional<std::string>, HostError> get(std::string_view key) const override;
    std::variant<std::vector<std::string>, HostError> list(std::string_view prefix, std::size_t limit,
                                                           std::string_view after = {}) const override;
    std::optional<HostError> remove(std::string_view key) override;

    // Where records go for images under this prefix.
    static std::string rootBeside(std::string prefix);

private:
    // One page of keys from the bucket's list, without the root; whether more follow it.
    std::optional<HostError> page(const std::string& prefix, std::size_t count, const std::string& after,
                                  std::vector<std::string>* keys, bool* more) const;
    std::string objectKey(std::string_view key) const { return m_root + std::string(key); }

    const S3Client& m_client;
    const std::string m_root;
};
