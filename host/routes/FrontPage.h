#pragma once

#include "http/Answer.h"

#include <string>

struct Request;

// What the front page links to besides itself.
struct FrontLinks {
    std::string publicUrl;      // what the links start with, as every link the host hands out
    bool windowsClient = false; // the stamped Windows client can be downloaded
    bool shareXHoldsLogin = false;
};

// GET / : what this host is, whether the version in "?v=" is the newest, and where its clients are.
Answer frontPage(const Request& request, const FrontLinks& links);
