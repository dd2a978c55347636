#pragma once

#include "base/AddressPolicy.h"

#include <filesystem>
#include <vector>

// Who may do what: the networks that may upload and read the metrics, the logins and the upload rate.
struct AccessOptions {
    // Uploads a minute from one client address (not loopback, unless asked).
    static constexpr unsigned kDefaultUploadRate = 60;

    std::vector<Network> uploadFrom;  // empty: loopback only (127.0.0.0/8 and ::1)
    std::vector<Network> metricsFrom; // empty: loopback only
    std::filesystem::path usersFile;  // htpasswd; empty: no logins
    unsigned uploadRate = kDefaultUploadRate;
    bool rateLimitLoopback = false;
    // Serve only clients whose socket belongs to the user we run as (the server tells which those are).
    bool ownerOnly = false;
};
