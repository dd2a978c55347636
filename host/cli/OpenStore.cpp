/*
 * Opens the store the options choose, S3 or local, and reports on stderr why it could not when the
 * result is null.
 */
#include "cli/OpenStore.h"

#include "s3/S3Store.h"
#include "store/LocalStore.h"

#include <cstdio>

std::unique_ptr<Store> openStore(const HostOptions& options, const std::filesystem::path& work, bool beside)
{
    if (options.store == HostOptions::StoreKind::S3) {
        S3Config config = options.s3; // the keys go into this copy only
        // Missing keys and a failed connection both end up as the string, so one branch below
        // reports either.
        std::variant<std::unique_ptr<S3Store>, std::string> connected;
        if (auto missing = loadS3Keys(config))
            connected = *missing;
        else
            connected = S3Store::connect(std::move(config), work);
        if (auto* failed = std::get_if<std::string>(&connected)) {
            std::fprintf(stderr, "brenvast-host: %s\n", failed->c_str());
            return nullptr;
        }
        std::fprintf(stderr, "brenvast-host: images in the S3 bucket %s at %s under %s\n", options.s3.bucket.c_str(),
                     options.s3.endpoint.c_str(), options.s3.prefix.c_str());
        // get returns a reference to a named variant's content, so the move is needed to hand the
        // pointer over as a Store.
        return std::move(std::get<std::unique_ptr<S3Store>>(connected));
    }
    try {
        // The unlocked store is opened without the size limit.
        if (beside)
            return std::make_unique<LocalStore>(options.data, LocalStore::Unlocked{});
        return std::make_unique<LocalStore>(options.data, options.maxStoreSize);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brenvast-host: cannot use the data folder %s: %s\n", options.data.c_str(), error.what());
        return nullptr;
    }
}
