#pragma once

#include "base/AddressPolicy.h"
#include "base/SiteUrl.h"
#include "base/SocketAddress.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// What the HTTP side is told: where to listen, what links start with, and its limits.
struct ServerOptions {
    // Connections at once, in all and from one address (without trusted proxies: behind one, every connection comes
    // from the proxy, which must limit its clients itself); a connection idle this long is closed.
    static constexpr unsigned kConnectionLimit = 256;
    static constexpr unsigned kPerAddressLimit = 64;
    static constexpr unsigned kIdleTimeoutSeconds = 30;
    // A request's headers must be in within this time, and its body come at a minimum rate after it.
    static constexpr unsigned kRequestTimeoutSeconds = 20;
    // How long a stop takes at most. Running uploads get all of it but the last part, in which what still waits (on
    // the store, a login check, a network fetch) is answered 503; whatever still runs at the end is left as it is.
    static constexpr std::chrono::seconds kStopLimit{5};
    static constexpr std::chrono::milliseconds kStopAnswerTime{1000};

    SocketAddress listen;
    // A listening socket handed over by systemd (socket activation), used in place of binding listen, which then
    // names its address.
    int listenFd = -1;
    std::optional<SiteUrl> publicUrl; // none: http:// and the listen address
    unsigned idleTimeoutSeconds = kIdleTimeoutSeconds;
    unsigned requestTimeoutSeconds = kRequestTimeoutSeconds;
    std::vector<Network> trustedProxies;     // peers whose X-Forwarded-For names the client
    std::optional<unsigned> perAddressLimit; // none: kPerAddressLimit, or no cap with trusted proxies
    // Serve only connections whose client socket belongs to the user we run as.
    bool ownerOnly = false;
    // Serving threads; 0: as many as there are cores, and at least two.
    unsigned threads = 0;
};
