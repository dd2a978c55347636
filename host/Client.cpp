#include "Client.h"

#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

Client::Client(MHD_Connection* connection)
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
}

const sockaddr* Client::address() const
{
    return m_known ? reinterpret_cast<const sockaddr*>(&m_address) : nullptr;
}

std::string Client::addressText() const
{
    return ::addressText(address());
}

bool Client::isIn(const std::vector<Network>& networks) const
{
    return m_known && std::any_of(networks.begin(), networks.end(), [&](const Network& network) {
               return network.contains(address());
           });
}

bool Client::isForeignPage(const std::vector<std::string>& allowedOrigins) const
{
    if (m_fetchSite == "cross-site" || m_fetchSite == "same-site")
        return true;
    return m_hasOrigin && std::find(allowedOrigins.begin(), allowedOrigins.end(), m_origin) == allowedOrigins.end();
}
