#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

struct sockaddr;

// Which user of this machine holds the client's end of a TCP connection we accepted. Over loopback both ends are
// sockets of this kernel, and its socket diagnostics (NETLINK_SOCK_DIAG) name the owner of the one at the other end;
// unprivileged, and without reading /proc.

// The client socket's uid, or why it cannot be told: the client is on another machine, has closed its socket already
// (a socket that no process holds has no owner to go by), or the kernel would not say.
std::variant<uid_t, std::string> peerOwner(int connectionFd);

// Makes a connection of our own to this loopback address (any port) and asks who holds its client's end: nothing when
// the answer is us, else why owners cannot be asked here (no netlink in a sandbox, a kernel without inet_diag).
std::optional<std::string> checkPeerOwners(const sockaddr* loopback);
