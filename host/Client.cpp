#include "Client.h"

#include "HttpText.h"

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

// Every X-Forwarded-For header, in order, as one list.
std::string forwardedFor(MHD_Connection* connection)
{
    std::string list;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* context, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            if (key && value && ::strcasecmp(key, "X-Forwarded-For") == 0) {
                auto& list = *static_cast<std::string*>(context);
                list += list.empty() ? "" : ",";
                list += value;
            }
            return MHD_YES;
        },
        &list);
    return list;
}
} // namespace

Client::Client(MHD_Connection* connection, const std::vector<Network>& trustedProxies)
{
    if (const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin")) {
        m_origin = origin;
        m_hasOrigin = true;
    }
    if (const char* site = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Site"))
        m_fetchSite = site;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return;
    const std::size_t size = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&m_address, info->client_addr, size);
    m_known = true;
    if (!inAny(trustedProxies, address()))
        return;
    // Right to left: each trusted hop names the one before it; the first hop we do not trust is the client. A hop
    // that is not an address ends the walk at the last one we could trust.
    const std::string hops = forwardedFor(connection);
    std::string_view list = hops;
    while (!list.empty()) {
        const std::size_t comma = list.rfind(',');
        const std::string_view hop = withoutOws(comma == std::string_view::npos ? list : list.substr(comma + 1));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        sockaddr_storage parsed{};
        if (!parseAddress(hop, parsed))
            return;
        m_address = parsed;
        if (!inAny(trustedProxies, address()))
            return;
    }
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

bool Client::isForeignPage(const std::vector<std::string>& allowedOrigins) const
{
    if (m_fetchSite == "cross-site" || m_fetchSite == "same-site")
        return true;
    return m_hasOrigin && std::find(allowedOrigins.begin(), allowedOrigins.end(), m_origin) == allowedOrigins.end();
}
