#pragma once

#include "http/Answer.h"
#include "http/Route.h"

#include <string>

class Access;
class ClientDownloads;
struct Request;

// What the front page links to besides itself.
struct FrontLinks {
    std::string publicUrl;      // what the links start with, as every link the host hands out
    bool windowsClient = false; // the stamped Windows client can be downloaded
    bool shareXHoldsLogin = false;
};

// GET / : what this host is, whether the version in "?v=" is the newest, and where its clients are.
Answer frontPage(const Request& request, const FrontLinks& links);

// The front page as a row of the table.
class FrontPage : public Route {
public:
    FrontPage(const ClientDownloads& clients, const Access& access);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;
    std::string started(const std::string& publicUrl) override;

private:
    const ClientDownloads& m_clients;
    const Access& m_access;
    std::string m_publicUrl;
};
