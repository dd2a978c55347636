#pragma once

#include "store/BlockList.h"
#include "store/LocalRecords.h"
#include "store/Store.h"

#include <chrono>
#include <filesystem>
#include <mutex>

// Images as files in a local folder: <data>/i/<id>.<ext>, with uploads streamed into <data>/.incoming first. Both
// folders are on one file system, so that publishing is a rename. One host at a time uses a folder. Records are files
// under <data>/r.
class LocalStore : public Store {
public:
    // Locks the folder, creates what is missing, checks that it can be written and removes this program's temporary
    // leftovers of an earlier run. Throws std::runtime_error with a reason for people when the folder cannot be
    // used, at start-up only. Past maxBytes in all (0: no limit), commits that would add more are refused with 507.
    explicit LocalStore(std::filesystem::path root, std::uint64_t maxBytes = 0);

    std::unique_ptr<Ingest> begin() override;
    std::variant<std::string, HostError> commit(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                                const CommitClaim* claim = nullptr) override;
    std::optional<StoredImage> open(std::string_view id, const ImageType& type,
                                    std::optional<HostError>* failure = nullptr) const override;
    std::vector<std::string> remove(std::string_view id) override;
    bool isBlocked(std::string_view id) const override;
    // The mark is a user xattr of the image's file.
    std::variant<ClaimMark, HostError> claimMark(std::string_view id, const ImageType& type) const override;
    std::optional<HostError> erase(std::string_view id, const ImageType& type) override;
    std::optional<bool> isBlockedNow(std::string_view id) const override { return m_blocked.containsNow(id); }
    bool healthy() override;
    std::optional<std::uint64_t> storedBytes() const override;
    Records& records() override { return m_records; }

    // For `brenvast-host remove` while a host runs: the lock is not taken.
    struct Unlocked {};
    LocalStore(std::filesystem::path root, Unlocked);

private:
    UniqueFd lockRemovals(int how) const;
    // Deletes what is stored under the id, in every type: the names deleted.
    std::vector<std::string> deleteFiles(std::string_view id);

    std::filesystem::path m_root;
    std::filesystem::path m_images;
    std::filesystem::path m_temp;
    UniqueFd m_lock;
    UniqueFd m_imagesFd;
    // Room is taken before a file is written, so that uploads at once cannot pass the limit together.
    bool reserve(std::int64_t bytes);
    std::uint64_t countBytes() const;

    BlockList m_blocked;
    LocalRecords m_records;
    std::uint64_t m_maxBytes = 0;
    mutable std::mutex m_sizeMutex;
    std::uint64_t m_bytes = 0;   // in the images folder
    std::int64_t m_reserved = 0; // for commits under way
    std::chrono::steady_clock::time_point m_counted{};
};
