#pragma once

#include "AddressPolicy.h"

#include <sys/socket.h>

#include <string>
#include <vector>

struct MHD_Connection;

// Who sent a request, as the routes ask it: the peer's address and the networks it belongs to.
class Client {
public:
    explicit Client(MHD_Connection* connection);

    const sockaddr* address() const;
    std::string addressText() const;
    bool isIn(const std::vector<Network>& networks) const;

private:
    sockaddr_storage m_address{};
    bool m_known = false;
};
