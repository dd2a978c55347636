#pragma once

#include "HostOptions.h"
#include "access/Access.h"
#include "fetch/NetworkFetch.h"
#include "http/ConnectionWatch.h"
#include "http/Metrics.h"
#include "http/StoreCalls.h"
#include "http/WaitingWork.h"
#include "routes/ClientDownloads.h"
#include "routes/UploadRoute.h"
#include "store/HealthProbe.h"
#include "store/Store.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

struct Answer;
struct MHD_Daemon;
struct Request;

// The HTTP side of the host, on libmicrohttpd: owns the daemon, sends each request to its route and queues what the
// route answers.
class Server {
public:
    ~Server();

    // Throws std::runtime_error when an option's file (the password file) cannot be used.
    Server(HostOptions options, Store& store);
    // Starts listening; false with the reason in error() when it cannot.
    bool start();
    // What a hang-up does: reads the password file again. Says what happened, for the log.
    std::string reload();
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    // What links start with: the public URL, or http:// and the listen address.
    const std::string& publicUrl() const { return m_publicUrl; }

    // Stops taking connections, gives running ones up to the grace time, then stops. False when something would not
    // stop in time: the server is then left as it is, for the process to end.
    bool stop();
    // True when no request has begun or run for this long; idle keep-alive connections do not count.
    bool idleFor(std::chrono::steady_clock::duration quiet) const;

private:
    friend struct ServerCallbacks;
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const;
    };

    int begin(Request& request);
    int handle(Request& request, const char* upload, std::size_t* uploadSize);
    int route(Request& request);
    int queue(Request& request, Answer answer);
    // Queues the answer, or leaves the connection suspended while it is made.
    int queueOrWait(Request& request, std::optional<Answer> answer);
    void log(const Request& request, int termination) const;

    HostOptions m_options;
    Store& m_store;
    WaitingWork m_waits;
    NetworkFetches m_fetches;
    Access m_access;
    StoreCalls m_storeCalls;
    Metrics m_metrics;
    UploadRoute m_uploads;
    ClientDownloads m_clients;
    // Made in start(): its first check is no work for a constructor that --help may run.
    std::unique_ptr<HealthProbe> m_health;
    ConnectionWatch m_watch;
    std::unique_ptr<MHD_Daemon, DaemonDeleter> m_daemon;
    std::uint16_t m_port = 0;
    std::string m_publicUrl;
    std::string m_publicHost;
    std::string m_error;
    // Requests begun and not yet completed, and connections accepted and not yet closed.
    std::atomic<int> m_activeRequests{0};
    std::atomic<int> m_openConnections{0};
    std::atomic<bool> m_warnedOfProxy{false};
    // When a request last began or ended (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity{0};

    friend struct ServerCallbacks;
};
