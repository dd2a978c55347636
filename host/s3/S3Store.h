#pragma once

#include "s3/ImageCache.h"
#include "s3/S3Client.h"
#include "s3/S3Config.h"
#include "store/Store.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>

class ChangedNames;
class ImageFills;
class S3Records;
class SharedBlockList;
class SharedDeletes;

// Images as objects in an S3 bucket: <prefix><id>.<ext>. Uploads are kept in a local temporary file while they are
// hashed, then sent in one PUT that only creates; images are streamed back from the bucket a little at a time. The
// requests themselves are S3Client's. Several hosts may share one bucket.
class S3Store : public Store {
public:
    // A commit tries this many times, waiting longer each time, before the client hears 503.
    static constexpr int kCommitAttempts = 4;
    static constexpr std::chrono::milliseconds kFirstRetryPause{100};
    // A commit, all attempts together, gets S3Client::kCallDeadline and one second for each this many bytes.
    static constexpr std::uint64_t kCommitBytesPerSecond = 2 * 1024 * 1024;
    // Kept with every image: the SHA-256 of its bytes (lowercase hex) and their count. An object whose checksum or
    // size does not keep its name's promise is not served, and the next upload of the same bytes replaces it.
    static constexpr const char* kChecksumHeader = "x-amz-meta-sha256";
    static constexpr const char* kSizeHeader = "x-amz-meta-size";
    // Kept with an image stored by an upload with a claim: its last claim may delete it.
    static constexpr const char* kClaimedHeader = "x-amz-meta-claimed";
    // An image held in memory is served only while the block list was read this recently: a host that cannot hear
    // from the gateway cannot know what was taken down since.
    static constexpr std::chrono::seconds kHeldWhileFresh{4};
    // A first read of an image that fits in memory is read whole within this, whoever waits on it.
    static constexpr std::chrono::seconds kFillDeadline = S3Client::kCallDeadline;
    // `remove` looks this many times more for objects that uploads under way brought back after its deletes.
    static constexpr int kRemoveRounds = 3;

    // Checks that the bucket answers to these keys. The store, or one line saying whether the endpoint, the bucket or
    // the keys are wrong. The host's data folder keeps uploads while they arrive (DATA/.incoming, emptied of this
    // program's leftovers). The ids taken down are one object in the bucket beside the images (prefix "i/":
    // "i.blocked"), shared by every host on it.
    static std::variant<std::unique_ptr<S3Store>, std::string> connect(S3Config config,
                                                                       const std::filesystem::path& dataFolder);
    ~S3Store() override;

    std::unique_ptr<Ingest> begin() override;
    std::variant<std::string, HostError> commit(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                                const CommitClaim* claim = nullptr) override;
    std::optional<StoredImage> open(std::string_view id, const ImageType& type,
                                    std::optional<HostError>* failure = nullptr) const override;
    // A HEAD: the bytes are fetched only when read, and only those asked for.
    std::optional<StoredImage> describePart(std::string_view id, const ImageType& type, const WantedBytes& wanted,
                                            std::optional<HostError>* failure = nullptr) const override;
    std::optional<StoredImage> describe(std::string_view id, const ImageType& type,
                                        std::optional<HostError>* failure = nullptr) const override;
    // Blocks the id in the bucket's block list, then deletes whatever objects it has, and again any that come back.
    std::vector<std::string> remove(std::string_view id) override;
    bool isBlocked(std::string_view id) const override;
    // The mark is the object's kClaimedHeader.
    std::variant<ClaimMark, HostError> claimMark(std::string_view id, const ImageType& type) const override;
    // Names the image in the bucket's list of deletes first, which every host reads to drop its copy in memory, then
    // deletes its object (S3StoreClaims.cpp).
    std::optional<HostError> erase(std::string_view id, const ImageType& type) override;
    std::optional<bool> isBlockedNow(std::string_view id) const override;
    // Whether the bucket answered the last look (at most a second ago) and the gateway is not known to be down since;
    // it never waits on the gateway.
    bool healthy() override;
    bool remote() const override { return true; }
    bool waitsToOpen(std::string_view id, const ImageType& type) const override;
    // Nothing lists the bucket, so there is no count.
    std::optional<std::uint64_t> storedBytes() const override { return std::nullopt; }
    // Objects beside the images (S3Records): with the prefix "i/", under "i.records/".
    Records& records() override;

private:
    S3Store(S3Config config, const std::filesystem::path& dataFolder);
    // A HEAD on an image's object: its status, and on 200 what breaks its name's promise, if anything.
    long checkStored(const std::string& name, std::string_view id, std::string* wrong,
                     std::uint64_t* size = nullptr) const;
    // An image's object key: its name under the prefix.
    std::string keyOf(const std::string& name) const { return m_client.config().prefix + name; }
    // What open, describe and describePart look at first: the image's stored name, to ask the bucket for; or the
    // answer already, when no image can have the id or one is held in memory.
    std::variant<std::string, std::optional<StoredImage>> firstLook(std::string_view id, const ImageType& type,
                                                                    std::optional<HostError>* failure) const;
    // What breaks an object's promise: wrong, what it says of itself, or else its bytes once found to be others.
    std::string brokenOrChanged(const std::string& name, std::string wrong) const;
    // Logs an object that breaks its name's promise; the next upload of its bytes then replaces it.
    void noteChanged(const std::string& name, const std::string& wrong) const;
    // A stored name, unless a removal blocked the id meanwhile: then what was stored goes again, and the client hears
    // 451.
    std::variant<std::string, HostError> unlessBlocked(const std::string& name, std::string_view id);
    // The first read of an image: read whole and checked when it fits in memory, else streamed.
    std::optional<StoredImage> read(std::string_view id, const ImageType& type, std::optional<HostError>* failure,
                                    std::chrono::steady_clock::time_point deadline) const;
    // An image held in memory, while the block list is fresh enough to serve it.
    std::optional<StoredImage> held(ImageCache::Bytes bytes, const ImageType& type,
                                    std::optional<HostError>* failure) const;

    S3Client m_client;
    std::filesystem::path m_temp;
    std::unique_ptr<SharedBlockList> m_blocked;
    std::unique_ptr<ImageCache> m_cache;
    // Objects whose bytes were found to differ from their name although what is kept with them agrees.
    std::unique_ptr<ChangedNames> m_changed;
    // First reads under way, which others of the same image wait on instead of reading it again.
    std::unique_ptr<ImageFills> m_fills;
    std::unique_ptr<S3Records> m_records;
    // Images deleted lately by their claims, read from the bucket; last, so that its thread goes first.
    std::unique_ptr<SharedDeletes> m_deletes;
};
