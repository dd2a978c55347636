#pragma once

#include "BrenvastVersion.h"
#include "base/AddressPolicy.h"
#include "clients/WindowsClient.h"
#include "fetch/Fetcher.h"
#include "s3/S3Config.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kHostVersion = BRENVAST_VERSION_TEXT;
// The product code that the window's update page sends with its version ("?v=kevra1.0").
inline constexpr const char* kProductCode = "kevra";

// Everything the command line can set, each with its default.
struct HostOptions {
    static constexpr std::uint16_t kDefaultPort = 47317;
    static constexpr std::uint64_t kDefaultMaxSize = 20ULL * 1024 * 1024;
    // Connections at once, in all and from one address (without trusted proxies: behind one, every connection comes
    // from the proxy, which must limit its clients itself); a connection idle this long is closed.
    static constexpr unsigned kConnectionLimit = 256;
    static constexpr unsigned kPerAddressLimit = 64;
    static constexpr unsigned kIdleTimeoutSeconds = 30;
    // A request's headers must be in within this time, and its body come at a minimum rate after it.
    static constexpr unsigned kRequestTimeoutSeconds = 20;
    // Uploads a minute from one client address (not loopback, unless asked); images of more pixels are refused.
    static constexpr unsigned kDefaultUploadRate = 60;
    // Logins that may wait for their password check; more are answered "busy".
    static constexpr unsigned kDefaultMaxQueuedLogins = 32;
    static constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;
    // How long browsers and caches may keep an image: its bytes never change, but a takedown reaches a cache only
    // when its copy expires, so operators who need takedowns to reach caches quickly set it shorter.
    static constexpr unsigned kDefaultCacheMaxAge = 31'536'000;
    // How long a stop takes at most. Running uploads get all of it but the last part, in which what still waits (on
    // the store, a login check, a network fetch) is answered 503; whatever still runs at the end is left as it is.
    static constexpr std::chrono::seconds kStopLimit{5};
    static constexpr std::chrono::milliseconds kStopAnswerTime{1000};

    std::string listenHost = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::filesystem::path data;
    std::string publicUrl; // empty: http:// and the listen address
    std::uint64_t maxSize = kDefaultMaxSize;
    unsigned idleTimeoutSeconds = kIdleTimeoutSeconds;
    unsigned requestTimeoutSeconds = kRequestTimeoutSeconds;
    std::vector<Network> uploadFrom; // empty: loopback only (127.0.0.0/8 and ::1)
    FetchPolicy fetch;
    unsigned testFailFetchThreads = 0; // for tests only

    // The public host.
    std::vector<Network> trustedProxies; // peers whose X-Forwarded-For names the client
    std::filesystem::path usersFile;     // htpasswd; empty: no logins
    unsigned maxQueuedLogins = kDefaultMaxQueuedLogins;
    std::optional<unsigned> perAddressLimit; // none: kPerAddressLimit, or no cap with trusted proxies
    unsigned uploadRate = kDefaultUploadRate;
    bool rateLimitLoopback = false;
    std::uint64_t maxPixels = kDefaultMaxPixels;
    // Store images as they come, location and camera metadata included, rather than without them.
    bool keepMetadata = false;
    std::uint64_t maxStoreSize = 0; // 0: no limit
    unsigned cacheMaxAge = kDefaultCacheMaxAge;
    std::vector<Network> metricsFrom; // empty: loopback only
    // Serve only connections whose client socket belongs to the user we run as: the user unit's port is the machine's,
    // and another user's window that reaches it must not upload into this user's home nor read from it.
    bool ownerOnly = false;
    // A listening socket handed over by systemd (socket activation), used in place of listenHost and port.
    int listenFd = -1;
    // With a handed-over socket: exit after this long without requests (systemd starts the host again). 0: never.
    std::chrono::seconds exitWhenIdle{0};

    // Where images are kept: the data folder, or an S3 bucket.
    enum class StoreKind { Local, S3 } store = StoreKind::Local;
    S3Config s3; // with StoreKind::S3; the keys are filled at start, not from the command line

    // The generic Windows client, stamped with the public URL and offered for download.
    std::filesystem::path windowsClient = WindowsClient::kGenericZip;
};
