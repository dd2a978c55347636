#include "http/Client.h"

#include "http/HttpText.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {
bool inAny(const std::vector<Network>& networks, const sockaddr* address)
{
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Network& network) { return network.contains(address); });
}

bool parseAddress(std::string_view text, sockaddr_storage& address)
{
    const std::string copy(text);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    address = {};
    if (::inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// A hop as proxies write it (RFC 7239's node): an address, an IPv4 address with a port, or an IPv6 address in
// brackets, with or without a port.
bool parseNode(std::string_view hop, sockaddr_storage& address)
{
    if (!hop.empty() && hop.front() == '[') {
        const std::size_t close = hop.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = hop.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1))
            return false;
        return parseAddress(hop.substr(1, close - 1), address) && address.ss_family == AF_INET6;
    }
    if (const std::size_t colon = hop.find(':'); colon != std::string_view::npos && hop.rfind(':') == colon) {
        if (colon + 1 == hop.size())
            return false;
        return parseAddress(hop.substr(0, colon), address) && address.ss_family == AF_INET;
    }
    return parseAddress(hop, address);
}

// Every X-Forwarded-For header, in order, as one list; any says whether there was one.
std::string forwardedFor(MHD_Connection* connection, bool& any)
{
    struct Collect {
        std::string list;
        bool any = false;
    } collect;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* context, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            if (key && ::strcasecmp(key, "X-Forwarded-For") == 0) {
                auto& collect = *static_cast<Collect*>(context);
                collect.list += collect.any ? "," : "";
                collect.list += value ? value : "";
                collect.any = true;
            }
            return MHD_YES;
        },
        &collect);
    any = collect.any;
    return collect.list;
}
} // namespace

std::string originOf(std::string_view scheme, std::string_view authority)
{
    std::string origin = std::string(scheme) + "://";
    for (const char c : authority)
        origin += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
    if (origin.ends_with(defaultPort))
        origin.resize(origin.size() - defaultPort.size());
    return origin;
}

Client::Client(MHD_Connection* connection, const std::vector<Network>& trustedProxies, std::string_view ownOrigin)
{
    // Only a page of the host's own origin may, and it says so in both headers that it sends: an Origin of exactly
    // that origin ("null", another name for this machine, another port are others), and no Sec-Fetch-Site that says
    // otherwise. Another name for this machine is another origin to the browser, whose storage and cookies are not
    // ours.
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    const char* site = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Site");
    const std::string_view fetchSite = site ? withoutOws(site) : std::string_view();
    const bool ours = origin && !ownOrigin.empty() && withoutOws(origin).size() == ownOrigin.size()
                      && ::strncasecmp(withoutOws(origin).data(), ownOrigin.data(), ownOrigin.size()) == 0;
    m_otherPage = fetchSite == "cross-site" || fetchSite == "same-site" || (origin && !ours);
    if (origin) {
        m_hasOrigin = true;
        m_origin = origin;
    }
    if (site)
        m_fetchSite = site;
    if (const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
        m_host = host;
        m_hasHost = true;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return;
    const std::size_t size = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&m_address, info->client_addr, size);
    m_known = true;
    if (!inAny(trustedProxies, address()))
        return;
    m_viaProxy = true;
    // Right to left: each trusted hop names the one before it; the first hop we do not trust is the client. A request
    // with no header at all is the proxy's own. A hop that cannot be read ("unknown", a hidden name, a blank) makes
    // the client an unknown one, with no rights: never the proxy.
    bool any = false;
    const std::string hops = forwardedFor(connection, any);
    if (!any)
        return;
    std::string_view list = hops;
    do {
        const std::size_t comma = list.rfind(',');
        const std::string_view hop = withoutOws(comma == std::string_view::npos ? list : list.substr(comma + 1));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        sockaddr_storage parsed{};
        if (!parseNode(hop, parsed)) {
            m_known = false;
            return;
        }
        m_address = parsed;
        if (!inAny(trustedProxies, address()))
            return;
    } while (!list.empty());
}

const sockaddr* Client::address() const
{
    return m_known ? reinterpret_cast<const sockaddr*>(&m_address) : nullptr;
}

std::string Client::addressText() const
{
    return ::addressText(address());
}

std::string Client::key() const
{
    return clientKey(address());
}

bool Client::isIn(const std::vector<Network>& networks) const
{
    return m_known && inAny(networks, address());
}

bool Client::isLoopback() const
{
    static const std::vector<Network> loopback = *parseNetworks("127.0.0.0/8,::1/128");
    return isIn(loopback);
}

bool Client::asksForUs(std::string_view publicHost) const
{
    if (!m_hasHost || m_viaProxy)
        return true;
    std::string_view name = withoutOws(m_host);
    if (name.starts_with('[')) // an IPv6 address, whatever follows
        return name.find(']') != std::string_view::npos;
    name = name.substr(0, name.rfind(':'));
    if (name.ends_with('.'))
        name.remove_suffix(1);
    in_addr v4{};
    if (::inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1)
        return true;
    const auto same = [&](std::string_view other) {
        return name.size() == other.size() && ::strncasecmp(name.data(), other.data(), name.size()) == 0;
    };
    return same("localhost") || (!publicHost.empty() && same(publicHost));
}

bool Client::fromOwnPageOrProgram(std::string_view ownOrigin) const
{
    if (!m_fetchSite.empty() && m_fetchSite != "same-origin")
        return false;
    if (!m_hasOrigin)
        return m_fetchSite.empty(); // a browser that names no origin says at least where it comes from
    const std::string_view origin = withoutOws(m_origin);
    return origin.size() == ownOrigin.size() && ::strncasecmp(origin.data(), ownOrigin.data(), origin.size()) == 0;
}
