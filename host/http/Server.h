#pragma once

#include "http/ConnectionWatch.h"
#include "http/ServerOptions.h"
#include "http/WaitingWork.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

class Metrics;
class Route;
struct Answer;
struct MHD_Daemon;
struct Request;

// The HTTP side of the host, on libmicrohttpd: owns the daemon, hands each request to the first route of the table
// that matches it and queues what the route answers. It knows routes only as the interface of http/Route.h.
class Server {
public:
    // waits: the pools that routes send work to while their requests are suspended; a stop brings them back.
    Server(ServerOptions options, WaitingWork& waits);
    ~Server();

    // Starts listening, with the site's routes in the order they are asked; false with the reason in error() when it
    // cannot. The routes must outlive the server.
    bool start(std::vector<Route*> routes);
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    // What links start with: the public URL, or http:// and the listen address.
    const std::string& publicUrl() const { return m_publicUrl; }
    // The Prometheus text of what the server counts.
    std::string metricsText() const;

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
    Route* match(const Request& request) const;
    int queue(Request& request, Answer answer);
    // Queues the answer, or leaves the connection suspended while it is made.
    int queueOrWait(Request& request, std::optional<Answer> answer);
    void log(const Request& request, int termination) const;

    const ServerOptions m_options;
    WaitingWork& m_waits;
    std::vector<Route*> m_routes;
    std::unique_ptr<Metrics> m_metrics;
    ConnectionWatch m_watch;
    std::unique_ptr<MHD_Daemon, DaemonDeleter> m_daemon;
    std::uint16_t m_port = 0;
    std::string m_publicUrl;
    std::string m_publicHost;
    // The origin of the pages that may upload and delete: the public URL's.
    std::string m_ownOrigin;
    std::string m_error;
    // Requests begun and not yet completed, and connections accepted and not yet closed.
    std::atomic<int> m_activeRequests{0};
    std::atomic<int> m_openConnections{0};
    std::atomic<bool> m_warnedOfProxy{false};
    // When a request last began or ended (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity{0};
};
