#pragma once

#include "base/AddressPolicy.h"

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

struct MHD_Connection;

// The origin a browser names for pages under scheme://authority (RFC 6454's serialisation): the host in lower case,
// the port only when it is not the scheme's default.
std::string originOf(std::string_view scheme, std::string_view authority);

// Who sent a request, as the routes ask it: its address (through the proxies we trust), the networks it belongs to,
// and whether a web page in a browser sent it.
class Client {
public:
    // When the peer is in trustedProxies, the client is the right-most address of X-Forwarded-For that is not itself
    // trusted; otherwise that header is ignored, since anyone can write it. ownOrigin is the public URL's origin, the
    // one page that may change anything here (see ownOrigin()).
    Client(MHD_Connection* connection, const std::vector<Network>& trustedProxies, std::string_view ownOrigin = {});

    const sockaddr* address() const;
    std::string addressText() const;
    // What limits count it by: the address, or its /64 for IPv6.
    std::string key() const;
    bool isIn(const std::vector<Network>& networks) const;
    bool isLoopback() const;
    // A browser says where a request comes from; a web page of another origin (another site, another port or scheme,
    // a DNS-rebound name) must not be able to upload through a browser on a machine that may. The host's own front
    // page may. Programs such as the window send neither header.
    bool isWebPage() const { return m_otherPage; }
    // Whether the name it asked for (Host) is ours: an address, localhost or the public URL's host. A page whose own
    // name was rebound to this machine asks for that name. Behind a trusted proxy, the proxy has chosen us already.
    bool asksForUs(std::string_view publicHost) const;
    // Whether a browser sent it from a page of this origin ("scheme://host[:port]"), or a program sent it (neither an
    // Origin nor a Sec-Fetch-Site): what a request that changes something on a link alone must be.
    bool fromOwnPageOrProgram(std::string_view ownOrigin) const;

private:
    sockaddr_storage m_address{};
    bool m_known = false;
    bool m_otherPage = false;
    bool m_hasOrigin = false;
    std::string m_origin;
    std::string m_fetchSite;
    std::string m_host;
    bool m_hasHost = false;
    bool m_viaProxy = false;
};
