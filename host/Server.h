#pragma once

#include "HostOptions.h"
#include "Store.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

// The HTTP side of the host, on libmicrohttpd: the three upload endpoints, the stored images and the front page.
class Server {
public:
    Server(HostOptions options, Store& store);
    ~Server();

    // Starts listening; false with the reason in error() when it cannot.
    bool start();
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    // What links start with: the public URL, or http:// and the listen address.
    const std::string& publicUrl() const { return m_publicUrl; }

    // Stops taking connections, gives running ones up to the grace time, then stops.
    void stop();
    // True when no request has begun or run for this long; idle keep-alive connections do not count.
    bool idleFor(std::chrono::steady_clock::duration quiet) const;

    struct Request;

private:
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const;
    };

    int handle(MHD_Connection* connection, Request& request, const char* upload, std::size_t* uploadSize);
    int beginUpload(MHD_Connection* connection, Request& request);
    int finishUpload(MHD_Connection* connection, Request& request);
    int refuseUpload(MHD_Connection* connection, Request& request);
    int startFetch(MHD_Connection* connection, Request& request, const std::string& address);
    int finishFetch(MHD_Connection* connection, Request& request);
    int store(MHD_Connection* connection, Request& request, std::unique_ptr<Ingest> ingest);
    int serveImage(MHD_Connection* connection, Request& request);
    int serveFrontPage(MHD_Connection* connection, Request& request);
    std::string linkTo(const std::string& name) const;

    HostOptions m_options;
    Store& m_store;
    std::unique_ptr<MHD_Daemon, DaemonDeleter> m_daemon;
    std::uint16_t m_port = 0;
    std::string m_publicUrl;
    std::string m_error;
    // Network fetches under way, each on a thread of its own, and at most this many.
    static constexpr int kMaxFetches = 64;
    std::atomic<int> m_fetches{0};
    std::atomic<bool> m_stopping{false};
    // Requests begun and not yet completed.
    std::atomic<int> m_activeRequests{0};
    // When a request last began or ended (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity{0};

    friend struct ServerCallbacks;
};
