/*
 * Creates the folder, then sweeps it once for leftover temporary files; only a failure to create
 * it is reported, not one of the sweep.
 */
#include "store/UploadFolder.h"

#include "store/FileIngest.h"

namespace fs = std::filesystem;

std::error_code UploadFolder::prepare(const fs::path& folder)
{
    std::error_code error;
    if (fs::create_directories(folder, error); error)
        return error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(FileIngest::kTempPrefix, 0) == 0)
            fs::remove(it->path(), error);
    return {};
}
