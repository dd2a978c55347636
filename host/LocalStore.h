#pragma once

#include "BlockList.h"
#include "Store.h"

#include <atomic>
#include <filesystem>

// Images as files in a local folder: <data>/i/<id>.<ext>, with uploads streamed into <data>/.incoming first. Both
// folders are on one file system, so that publishing is a rename. One host at a time uses a folder.
class LocalStore : public Store {
public:
    // Locks the folder, creates what is missing, checks that it can be written and removes this program's temporary
    // leftovers of an earlier run. Throws std::runtime_error with a reason for people when the folder cannot be
    // used, at start-up only.
    explicit LocalStore(std::filesystem::path root);

    std::unique_ptr<Ingest> begin() override;
    std::variant<std::string, HostError> commit(std::unique_ptr<Ingest> ingest, const ImageType& type) override;
    std::optional<StoredImage> open(std::string_view id, const ImageType& type,
                                    std::optional<HostError>* failure = nullptr) const override;
    std::vector<std::string> remove(std::string_view id) override;
    bool isBlocked(std::string_view id) const override;
    bool healthy() override;
    std::optional<std::uint64_t> storedBytes() const override { return m_bytes.load(); }

    // For `brenvast-host remove` while a host runs: the lock is not taken.
    struct Unlocked {};
    LocalStore(std::filesystem::path root, Unlocked);

private:
    std::filesystem::path m_images;
    std::filesystem::path m_temp;
    UniqueFd m_lock;
    UniqueFd m_imagesFd;
    BlockList m_blocked;
    std::atomic<std::uint64_t> m_bytes{0};
};
