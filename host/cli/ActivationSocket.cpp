/*
 * Asks systemd's library for passed sockets and, when there is one, puts its address and
 * descriptor into the options; with none, the options stay as they were.
 */
#include "cli/ActivationSocket.h"

#include <systemd/sd-daemon.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

void takeActivationSocket(ServerOptions& options)
{
    // The 1 removes the LISTEN_ variables from the environment, so that child processes don't take
    // the socket for theirs.
    const int count = sd_listen_fds(1);
    if (count <= 0)
        return;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Any family passes here; SocketAddress::of then refuses what is not IP, such as a Unix
    // socket.
    if (count != 1 || sd_is_socket(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_STREAM, 1) <= 0
        || ::getsockname(SD_LISTEN_FDS_START, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "brenvast-host: systemd must pass exactly one listening TCP socket\n");
        std::exit(1);
    }
    auto named = SocketAddress::of(address);
    if (std::holds_alternative<std::string>(named)) {
        std::fprintf(stderr, "brenvast-host: systemd must pass an IPv4 or IPv6 socket\n");
        std::exit(1);
    }
    options.listen = std::get<SocketAddress>(std::move(named));
    options.listenFd = SD_LISTEN_FDS_START;
}
