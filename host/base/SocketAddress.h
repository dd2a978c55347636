#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// An IP address and port, parsed once: from ADDR:PORT on the command line, or from a socket that systemd handed over.
class SocketAddress {
public:
    // "127.0.0.1:47317", "[::1]:47317"; why not, as what it needs ("needs ADDR:PORT").
    static std::variant<SocketAddress, std::string> parse(std::string_view text);
    // What a bound socket's name says; why not, when it is neither IPv4 nor IPv6.
    static std::variant<SocketAddress, std::string> of(const sockaddr_storage& address);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t length() const;
    bool isV6() const { return m_address.ss_family == AF_INET6; }
    // 0.0.0.0 or ::, which names no one address.
    bool isWildcard() const;
    bool isLoopback() const;
    // The address as written, without brackets.
    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    // host:port, with brackets around an IPv6 address, for a URL; with another port (the one bound, for port 0).
    std::string authority(std::uint16_t port) const;
    std::string text() const { return authority(m_port); }

private:
    sockaddr_storage m_address{};
    std::string m_host;
    std::uint16_t m_port = 0;
};
