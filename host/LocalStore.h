#pragma once

#include "Store.h"

#include <filesystem>

// Images as files in a local folder: <data>/i/<id>.<ext>, with uploads streamed into <data>/tmp first. Both folders
// are on one file system, so that publishing is a rename.
class LocalStore : public Store {
public:
    // Creates the folders and removes temporary leftovers of an earlier run. Throws std::filesystem_error when the
    // folder cannot be used, at start-up only.
    explicit LocalStore(std::filesystem::path root);

    std::unique_ptr<Ingest> begin() override;
    std::variant<std::string, HostError> commit(std::unique_ptr<Ingest> ingest, const ImageType& type) override;
    std::optional<StoredImage> open(std::string_view id, const ImageType& type) const override;
    std::uint64_t imageCount() const override;

private:
    std::filesystem::path m_images;
    std::filesystem::path m_temp;
    UniqueFd m_imagesFd;
};
