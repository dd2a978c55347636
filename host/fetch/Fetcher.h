#pragma once

#include "base/AddressPolicy.h"
#include "store/Store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a fetch of a network image may do.
struct FetchPolicy {
    static constexpr long kMaxRedirects = 3;
    static constexpr std::chrono::seconds kTimeout{60};
    static constexpr std::chrono::seconds kConnectTimeout{10};
    // How often a fetch looks at its cancel flag, name resolution included.
    static constexpr std::chrono::milliseconds kCancelCheck{100};

    std::uint64_t maxSize = 0;
    // Off: every address that a connection would go to must be public (see isPublicAddress).
    bool allowPrivate = false;
    // Networks let through all the same; for tests that need one private fixture and not another.
    std::vector<Network> alsoAllowed;
    long maxRedirects = kMaxRedirects;
    std::chrono::milliseconds timeout = kTimeout;
    // Set when the host stops; a fetch under way gives up.
    const std::atomic<bool>* cancel = nullptr;
    // For tests only: resolve names over DNS-over-HTTPS at this address instead of the system's resolver.
    std::string testDohUrl;
};

// Downloads an http or https address into the ingest. Every address that libcurl connects to is checked against the
// policy, redirects included, so neither DNS answers nor redirects can lead it into this machine's networks.
std::optional<HostError> fetchInto(const std::string& address, Ingest& sink, const FetchPolicy& policy);
