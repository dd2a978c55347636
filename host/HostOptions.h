#pragma once

#include "AddressPolicy.h"
#include "Fetcher.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* kHostVersion = "1.0";
// The product code that the window's update page sends with its version ("?v=kevra1.0").
inline constexpr const char* kProductCode = "kevra";

// Everything the command line can set, each with its default.
struct HostOptions {
    static constexpr std::uint16_t kDefaultPort = 47317;
    static constexpr std::uint64_t kDefaultMaxSize = 20ULL * 1024 * 1024;
    // Connections at once, in all and from one address; a connection idle this long is closed.
    static constexpr unsigned kConnectionLimit = 256;
    static constexpr unsigned kPerAddressLimit = 64;
    static constexpr unsigned kIdleTimeoutSeconds = 30;
    // How long running uploads may take to finish once a stop is asked for.
    static constexpr std::chrono::seconds kStopGrace{5};

    std::string listenHost = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::filesystem::path data;
    std::string publicUrl; // empty: http:// and the listen address
    std::uint64_t maxSize = kDefaultMaxSize;
    unsigned idleTimeoutSeconds = kIdleTimeoutSeconds;
    std::vector<Network> uploadFrom; // empty: loopback only (127.0.0.0/8 and ::1)
    FetchPolicy fetch;
    // A listening socket handed over by systemd (socket activation), used in place of listenHost and port.
    int listenFd = -1;
    // With a handed-over socket: exit after this long without requests (systemd starts the host again). 0: never.
    std::chrono::seconds exitWhenIdle{0};
};
