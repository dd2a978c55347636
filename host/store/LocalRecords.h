#pragma once

#include "store/Records.h"

#include <filesystem>

// Records as files in the host's folder: the record "a/b" is the file <data>/r/a/b, written through a temporary file
// in <data>/.incoming and published durably. Nothing is held in memory, so that `brenvast-host token` and the like,
// which write the same files while a host runs, are seen at once.
class LocalRecords : public Records {
public:
    // A list reads at most this many records of a folder, so that a huge folder costs a bounded walk.
    static constexpr std::size_t kMaxWalked = 100'000;
    // A put whose folder a remove of its last record took away meanwhile makes it again, this many times at most.
    static constexpr int kPutAttempts = 3;

    // The records' folder (made when first written) and the folder of temporary files on the same file system.
    LocalRecords(std::filesystem::path root, std::filesystem::path temp);

    std::variant<bool, HostError> put(std::string_view key, std::string_view value, Write how) override;
    std::variant<std::optional<std::string>, HostError> get(std::string_view key) const override;
    std::variant<std::vector<std::string>, HostError> list(std::string_view prefix, std::size_t limit,
                                                           std::string_view after = {}) const override;
    std::optional<HostError> remove(std::string_view key) override;

private:
    // Whether a record found missing is missing: the records' folder is a folder, or not there yet.
    bool usable() const;
    // Makes the folders of a record's path, each synced into its parent: the folder's path, or the errno.
    std::variant<std::filesystem::path, int> makeFolders(const std::filesystem::path& folder) const;
    std::variant<bool, HostError> publish(std::string_view key, std::string_view value, Write how);

    std::filesystem::path m_root;
    std::filesystem::path m_temp;
};
