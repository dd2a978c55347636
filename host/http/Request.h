#pragma once

#include "http/Client.h"
#include "http/ConnectionClock.h"
#include "http/Route.h"
#include "store/Store.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MHD_Connection;
struct WaitSlot;

// Whose the client's socket is, as far as --owner-only asks: only Ours may be served then.
enum class PeerUser { Unasked, Ours, Another, Unknown };

// What the server keeps for a connection from its accept to its close: libmicrohttpd's socket context.
struct ConnectionState {
    ConnectionClock* watched = nullptr;    // its clock
    PeerUser peerUser = PeerUser::Unasked; // looked up once, at the accept
};

// One request on its way through the server, from its headers to the log line.
struct Request {
    using Clock = std::chrono::steady_clock;

    Request(MHD_Connection* connection, std::string method, std::string path,
            const std::vector<Network>& trustedProxies, std::string_view ownOrigin = {});
    ~Request();

    const char* header(const char* name) const;
    // The same with its whole length, a NUL in it included; none without the header.
    std::optional<std::string_view> headerBytes(const char* name) const;
    // Every value of a header that may come more than once, in order.
    std::vector<std::string> headerValues(const char* name) const;
    // Why this request's body length is ambiguous, if it is: behind a proxy that reads it another way, the rest of its
    // body would be taken for a request of its own.
    std::optional<HostError> framingFault() const;
    const char* argument(const char* name) const;
    // The body's length as the client announced it; none without a Content-Length.
    std::optional<std::uint64_t> declaredLength() const;
    bool isPost() const;
    bool isHead() const;
    bool isRead() const; // GET or HEAD

    MHD_Connection* const connection;
    const Clock::time_point started = Clock::now();
    const std::string method;
    const std::string path;
    const Client client;
    // The connection's clock; may be null when the server did not see the connection open.
    ConnectionClock* const watched;
    // Unasked too when the server did not see the connection open.
    const PeerUser peerUser;

    // The route that has it, once one matched; none for a request refused before (as the metrics count it).
    Route* route = nullptr;
    std::unique_ptr<RouteContext> context; // the route's own, kept until the request ends
    std::shared_ptr<WaitSlot> waiting;     // work that waits for it off the serving threads, while suspended

    std::uint64_t bytesIn = 0;

    // What was sent, for the log.
    bool answered = false;
    int status = 0;
    std::uint64_t bytesOut = 0;
    // Closed without an answer, for this reason (a status that could not be sent).
    int closedBecause = 0;
};
