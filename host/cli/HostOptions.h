#pragma once

#include "routes/SiteOptions.h"
#include "s3/S3Config.h"

#include <chrono>
#include <cstdint>
#include <filesystem>

// Everything the command line can set, each with its default: the site's options, and the store's.
struct HostOptions {
    static constexpr std::uint16_t kDefaultPort = 47317;

    SiteOptions site;
    std::filesystem::path data;
    std::uint64_t maxStoreSize = 0; // 0: no limit
    // With a handed-over socket: exit after this long without requests (systemd starts the host again). 0: never.
    std::chrono::seconds exitWhenIdle{0};

    // Where images are kept: the data folder, or an S3 bucket.
    enum class StoreKind { Local, S3 } store = StoreKind::Local;
    S3Config s3; // with StoreKind::S3; the keys are filled at start, not from the command line
};
