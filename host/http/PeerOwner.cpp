#include "http/PeerOwner.h"

#include "base/UniqueFd.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {
// The kernel answers a lookup within the send that asks it; this bounds the wait should it ever not.
constexpr timeval kAnswerWait{1, 0};
// Room for the answer: one socket's record and a few attributes, in a page as netlink advises.
constexpr std::size_t kAnswerRoom = 8192;

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

socklen_t sizeOf(sa_family_t family)
{
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The address and port of an IPv4 or IPv6 socket address, as a socket identity holds them (network order).
bool identify(const sockaddr_storage& address, __be16& port, __be32 (&words)[4])
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        std::memcpy(words, &v4.sin_addr, sizeof v4.sin_addr);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
        return true;
    }
    return false;
}
} // namespace

std::variant<uid_t, std::string> peerOwner(int connectionFd)
{
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursSize = sizeof ours;
    socklen_t theirsSize = sizeof theirs;
    if (::getsockname(connectionFd, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0)
        return failure("getsockname");
    if (::getpeername(connectionFd, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0)
        return failure("getpeername");

    // One socket looked up by its identity (no dump): the client's, whose own end is the peer address we see and
    // whose other end is ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.body.sdiag_family = std::uint8_t(ours.ss_family);
    question.body.sdiag_protocol = IPPROTO_TCP;
    question.body.idiag_states = ~0U; // whatever its state: a closed one is told apart below
    inet_diag_sockid& id = question.body.id;
    if (!identify(theirs, id.idiag_sport, id.idiag_src) || !identify(ours, id.idiag_dport, id.idiag_dst))
        return std::string("not an IPv4 or IPv6 connection");
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A socket of its own per question: nothing but this answer can be waiting in it.
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return failure("netlink socket");
    if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait) != 0)
        return failure("netlink socket");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &question, sizeof question, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
        != ssize_t(sizeof question))
        return failure("asking the kernel");
    alignas(nlmsghdr) char answer[kAnswerRoom];
    const ssize_t received = ::recv(diag.get(), answer, sizeof answer, 0);
    if (received < 0)
        return failure("the kernel's answer");

    auto* message = reinterpret_cast<nlmsghdr*>(answer);
    if (received < ssize_t(sizeof(nlmsghdr)) || message->nlmsg_len > std::size_t(received))
        return std::string("the kernel's answer is cut short");
    if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        return std::string("the kernel knows no such client socket: ") + std::strerror(error);
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::string("the kernel's answer is not about a socket");
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport)
        return std::string("the kernel answered about another socket");
    // Closed by its process (a time-wait remnant, which the kernel reports as uid 0, or an orphan still sending):
    // whoever held it is gone, and uid 0 must not pass for root's.
    if (found->idiag_inode == 0)
        return std::string("the client has closed its socket");
    return uid_t(found->idiag_uid);
}

std::optional<std::string> checkPeerOwners(const sockaddr* loopback)
{
    sockaddr_storage address{};
    const socklen_t size = sizeOf(loopback->sa_family);
    std::memcpy(&address, loopback, size);
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = 0;
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = 0;
    auto* where = reinterpret_cast<sockaddr*>(&address);
    socklen_t boundSize = size;

    // Connecting to a listening socket of this machine completes at once, and so does accepting it then.
    const UniqueFd listener(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || ::bind(listener.get(), where, size) != 0 || ::listen(listener.get(), 1) != 0
        || ::getsockname(listener.get(), where, &boundSize) != 0)
        return failure("a listening socket for the check");
    const UniqueFd client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || ::connect(client.get(), where, size) != 0)
        return failure("a connection for the check");
    const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted)
        return failure("a connection for the check");

    const auto owner = peerOwner(accepted.get());
    if (const auto* fault = std::get_if<std::string>(&owner))
        return "cannot tell who holds a connection: " + *fault;
    if (std::get<uid_t>(owner) != ::geteuid())
        return "the kernel names uid " + std::to_string(std::get<uid_t>(owner)) + " for a connection of our own, uid "
               + std::to_string(::geteuid());
    return std::nullopt;
}
