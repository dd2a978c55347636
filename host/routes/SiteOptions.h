#pragma once

#include "access/AccessOptions.h"
#include "clients/WindowsClient.h"
#include "fetch/Fetcher.h"
#include "http/ServerOptions.h"
#include "routes/ImageRoute.h"
#include "routes/UploadRoute.h"

#include <filesystem>

// What the site is told: each layer's own options, and the routes'.
struct SiteOptions {
    // Logins that may wait for their password check; more are answered "busy".
    static constexpr unsigned kDefaultMaxQueuedLogins = 32;

    ServerOptions server;
    AccessOptions access;
    FetchPolicy fetch; // its maxSize is the upload's
    UploadOptions upload;
    unsigned cacheMaxAge = ImageRoute::kDefaultCacheMaxAge;
    unsigned maxQueuedLogins = kDefaultMaxQueuedLogins;
    unsigned testFailFetchThreads = 0; // for tests only
    // The generic Windows client, stamped with the public URL and offered for download.
    std::filesystem::path windowsClient = WindowsClient::kGenericZip;
};
