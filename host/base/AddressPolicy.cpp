/*
 * Decides which networks an address belongs to and whether it is public, and names addresses for
 * logs and limits. Membership and the public check first bring an address into one 16-byte IPv6
 * form, so that an IPv4 peer gets the same answer whether its socket is IPv4 or IPv6. From there
 * both come down to comparing leading bits with a network's. An address of another family is in no
 * network and is not public. The functions keep no state between calls.
 */
#include "base/AddressPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace {
// 16 bytes of IPv6, with IPv4 written as v4-mapped; false for other families.
bool toV6(const sockaddr* address, unsigned char out[16])
{
    if (address->sa_family == AF_INET) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::memcpy(out, mapped, 12);
        std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool prefixMatches(const unsigned char* a, const unsigned char* b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a, b, std::size_t(whole)) != 0)
        return false;
    const int rest = bits % 8;
    // Must return before a[whole] is read: for a /32 in IPv4 or a /128 that index is one past the
    // address.
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool isPublicV4(const unsigned char* v4)
{
    struct Block {
        unsigned char first[4];
        int bits;
    };
    static const Block blocked[] = {
        {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
        {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},  {{192, 0, 2, 0}, 24},
        {{192, 88, 99, 0}, 24}, {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24},
        {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},    {{240, 0, 0, 0}, 4},
    };
    for (const Block& block : blocked)
        if (prefixMatches(v4, block.first, block.bits))
            return false;
    return true;
}
} // namespace

std::optional<Network> Network::parse(std::string_view text)
{
    Network network;
    const std::size_t slash = text.find('/');
    const std::string host(text.substr(0, slash));
    int maxPrefix = 0;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        network.m_family = AF_INET;
        std::memcpy(network.m_bytes, &v4, 4);
        maxPrefix = 32;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        network.m_family = AF_INET6;
        std::memcpy(network.m_bytes, &v6, 16);
        maxPrefix = 128;
    } else {
        return std::nullopt;
    }
    network.m_prefix = maxPrefix;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), network.m_prefix);
        // The number must fill the rest of the text and fit the family, so "/", "/8x", "/-1" and
        // an IPv4 "/33" are all refused.
        if (error != std::errc() || end != bits.data() + bits.size() || network.m_prefix < 0
            || network.m_prefix > maxPrefix)
            return std::nullopt;
    }
    return network;
}

bool Network::contains(const sockaddr* address) const
{
    unsigned char v6[16];
    if (!toV6(address, v6))
        return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4 network keeps only 4 bytes, so the mapped prefix is checked apart; without that, any
    // IPv6 address with the right last bytes would match. An IPv6 network is compared with the
    // full 16 bytes, so ::/0 holds IPv4 addresses too.
    if (m_family == AF_INET)
        return std::memcmp(v6, mapped, 12) == 0 && prefixMatches(v6 + 12, m_bytes, m_prefix);
    return prefixMatches(v6, m_bytes, m_prefix);
}

std::optional<std::vector<Network>> parseNetworks(std::string_view list)
{
    std::vector<Network> networks;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const auto network = Network::parse(list.substr(0, comma));
        // One bad entry refuses the whole list, so a typing error can't quietly leave a network
        // out.
        if (!network)
            return std::nullopt;
        networks.push_back(*network);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (networks.empty())
        return std::nullopt;
    return networks;
}

bool isPublicAddress(const sockaddr* address)
{
    unsigned char a[16];
    if (!toV6(address, a))
        return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char compatible[12] = {};
    if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0 || std::memcmp(a, compatible, 12) == 0)
        return isPublicV4(a + 12);    // also :: and ::1, which land in 0.0.0.0/8
    if (a[0] == 0x20 && a[1] == 0x02) // 6to4 carries an IPv4 address in bytes 2 to 5
        return isPublicV4(a + 2);
    // The mask drops the lowest bit, so both 0xFC and 0xFD match.
    if ((a[0] & 0xFE) == 0xFC) // unique local fc00::/7
        return false;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) // link-local fe80::/10
        return false;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) // site-local fec0::/10, deprecated but still private
        return false;
    if (a[0] == 0xFF) // multicast
        return false;
    static const unsigned char documentation[4] = {0x20, 0x01, 0x0D, 0xB8};
    if (std::memcmp(a, documentation, 4) == 0)
        return false;
    return true;
}

std::string addressText(const sockaddr* address)
{
    // The "?" stays for a null address or another family, so callers get a text in every case.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address && address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

std::string clientKey(const sockaddr* address)
{
    unsigned char a[16];
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // IPv4 addresses are their own key; a null address or another family shares the key "?".
    if (!address || address->sa_family != AF_INET6 || !toV6(address, a))
        return addressText(address);
    if (std::memcmp(a, mapped, 12) == 0) { // the same client as over IPv4
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, a + 12, 4);
        return addressText(reinterpret_cast<const sockaddr*>(&v4));
    }
    // Only the first 8 bytes are copied and the rest stay zero, so each address of a /64 gives the
    // same text: 2001:db8:1:2:3::4 becomes "2001:db8:1:2::/64".
    sockaddr_in6 network{};
    network.sin6_family = AF_INET6;
    std::memcpy(&network.sin6_addr, a, 8);
    return addressText(reinterpret_cast<const sockaddr*>(&network)) + "/64";
}
