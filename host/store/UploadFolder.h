#pragma once

#include <filesystem>
#include <system_error>

// Where uploads arrive while they are hashed, beside the images' other data in the host's folder (DATA/.incoming),
// whichever store keeps the images.
namespace UploadFolder {
inline constexpr const char* kName = ".incoming";

// Makes the folder, and removes what this program was receiving there when its last run ended, which was never
// stored; nothing else in it is touched. The error when the folder cannot be made.
std::error_code prepare(const std::filesystem::path& folder);
} // namespace UploadFolder
