#pragma once

#include "access/Access.h"
#include "fetch/NetworkFetch.h"
#include "http/Server.h"
#include "http/StoreCalls.h"
#include "http/WaitingWork.h"
#include "routes/SiteOptions.h"
#include "store/Claims.h"
#include "store/Thumbnails.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class Route;
class Store;

// The site: the server, who may do what, and the table of what each path answers, built in one place (Site.cpp).
class Site {
public:
    // Throws std::runtime_error when an option's file (the password file) cannot be used.
    Site(SiteOptions options, Store& store);
    ~Site();

    // Starts listening; false with the reason in error() when it cannot.
    bool start();
    const std::string& error() const { return m_server.error(); }
    std::uint16_t port() const { return m_server.port(); }
    // What links start with: the public URL, or http:// and the listen address.
    const std::string& publicUrl() const { return m_server.publicUrl(); }
    // What a hang-up does: reads the password file again. Says what happened, for the log.
    std::string reload();
    // As Server::stop and Server::idleFor.
    bool stop() { return m_server.stop(); }
    bool idleFor(std::chrono::steady_clock::duration quiet) const { return m_server.idleFor(quiet); }

private:
    const SiteOptions m_options;
    WaitingWork m_waits;
    NetworkFetches m_fetches;
    Access m_access;
    StoreCalls m_storeCalls;
    Claims m_claims;
    Thumbnails m_thumbnails;
    // The table, in the order its rows are asked.
    std::vector<std::unique_ptr<Route>> m_routes;
    // Last, so that it goes first: the daemon ends its requests while their routes are still there.
    Server m_server;
};
