#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

// An IPv4 or IPv6 network, such as 127.0.0.0/8 or ::1/128. IPv4 addresses seen as v4-mapped IPv6 match IPv4
// networks.
class Network {
public:
    static std::optional<Network> parse(std::string_view text);
    bool contains(const sockaddr* address) const;

private:
    unsigned char m_bytes[16] = {};
    int m_family = 0;
    int m_prefix = 0;
};

// "127.0.0.0/8,::1" and the like; nothing when any part is not a network.
std::optional<std::vector<Network>> parseNetworks(std::string_view list);

// False for addresses that lead back into this machine or its private networks: loopback, private, shared, link-local,
// multicast, reserved and unspecified ones, in IPv4 and IPv6, with IPv4 inside IPv6 (mapped, NAT64, 6to4) unwrapped.
bool isPublicAddress(const sockaddr* address);

// The address as text, for the log.
std::string addressText(const sockaddr* address);
// What limits count a client by: its IPv4 address, or its IPv6 /64, since one subscriber is given a whole /64.
std::string clientKey(const sockaddr* address);
