#pragma once

#include "http/Answer.h"
#include "http/Route.h"

#include <cstdint>
#include <string>

class Access;
class ClientDownloads;
struct Request;

// What the front page links to besides itself, and what it tells about uploads.
struct FrontLinks {
    std::string publicUrl;      // what the links start with, as every link the host hands out
    bool windowsClient = false; // the stamped Windows client can be downloaded
    bool shareXHoldsLogin = false;
    std::uint64_t maxSize = 0; // the largest image taken, as the page tells it
};

// GET / : the upload page (a form that works without its script; the script adds drop, paste, several files with
// progress, the links' forms and the uploads this browser made), whether the version in "?v=" is the newest, and
// where the host's clients are.
Answer frontPage(const Request& request, const FrontLinks& links);

// The front page as a row of the table.
class FrontPage : public Route {
public:
    FrontPage(const ClientDownloads& clients, const Access& access, std::uint64_t maxSize);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;
    std::string started(const std::string& publicUrl) override;

private:
    const ClientDownloads& m_clients;
    const Access& m_access;
    const std::uint64_t m_maxSize;
    std::string m_publicUrl;
};
