/*
 * Turns text or a bound socket's name into one object that holds both the binary address for
 * socket calls and the host and port for display. Both ways in fill the same three fields, and an
 * object is returned only once they agree. The family inside m_address then decides how the other
 * methods read it.
 */
#include "base/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

std::variant<SocketAddress, std::string> SocketAddress::parse(std::string_view text)
{
    // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:47317"
    // gives "[::1]" and 47317.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::string("needs ADDR:PORT");
    std::string host(text.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must fill the rest of the text, so "80x" and an empty port are refused. The
    // number is read into a wider type, so 65536 is seen as too large and not cut to 0. Port 0
    // passes.
    if (host.empty() || error != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return std::string("needs ADDR:PORT");
    SocketAddress parsed;
    // Two views of the same zeroed storage, of which only the one that parses is completed; fields
    // not set here, such as the IPv6 scope, stay 0.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed.m_address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed.m_address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(std::uint16_t(port));
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(std::uint16_t(port));
    } else {
        return "needs an IP address, not " + host;
    }
    parsed.m_host = std::move(host);
    parsed.m_port = std::uint16_t(port);
    return parsed;
}

std::variant<SocketAddress, std::string> SocketAddress::of(const sockaddr_storage& address)
{
    SocketAddress named;
    named.m_address = address;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        // The port is stored in network byte order, so it is swapped back for m_port.
        named.m_port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        named.m_port = ntohs(v6->sin6_port);
    } else {
        return std::string("not an IPv4 or IPv6 socket");
    }
    named.m_host = text;
    return named;
}

// The size of the family's own structure, not of the larger storage around it.
socklen_t SocketAddress::length() const
{
    return isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool SocketAddress::isWildcard() const
{
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&m_address);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&m_address);
    return (m_address.ss_family == AF_INET && v4->sin_addr.s_addr == htonl(INADDR_ANY))
           || (m_address.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr));
}

bool SocketAddress::isLoopback() const
{
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&m_address);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&m_address);
    return (m_address.ss_family == AF_INET && (ntohl(v4->sin_addr.s_addr) >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET)
           || (m_address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr));
}

std::string SocketAddress::authority(std::uint16_t port) const
{
    return (isV6() ? "[" + m_host + "]" : m_host) + ":" + std::to_string(port);
}
