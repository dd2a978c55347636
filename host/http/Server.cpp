#include "http/Server.h"

#include "base/LogText.h"
#include "base/UniqueFd.h"
#include "http/Answer.h"
#include "http/Metrics.h"
#include "http/PeerOwner.h"
#include "http/ReaderResponse.h"
#include "http/Request.h"
#include "http/Route.h"

#include <microhttpd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {
// A request's log line at most; a longer one (a long path) is cut.
constexpr std::size_t kLogLineBytes = 4096;
// The most a request that is not an upload may send as its body, which no one reads.
constexpr std::uint64_t kMaxUnreadBody = 64 * 1024;

void releaseShared(void* held)
{
    delete static_cast<std::shared_ptr<const std::string>*>(held);
}

// Whose the client's socket is, for --owner-only; a connection refused for it says why in the log, once.
PeerUser peerUserOf(MHD_Connection* connection, int fd)
{
    const auto owner = peerOwner(fd);
    const uid_t us = ::geteuid();
    const uid_t* uid = std::get_if<uid_t>(&owner);
    if (uid && *uid == us)
        return PeerUser::Ours;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string client = addressText(info ? info->client_addr : nullptr);
    if (uid) {
        std::fprintf(stderr, "brenvast-host: refusing a connection from %s of uid %u: this host serves uid %u only\n",
                     client.c_str(), unsigned(*uid), unsigned(us));
        return PeerUser::Another;
    }
    std::fprintf(stderr, "brenvast-host: refusing a connection from %s: cannot tell whose it is (%s)\n", client.c_str(),
                 std::get<std::string>(owner).c_str());
    return PeerUser::Unknown;
}
} // namespace

// The C callbacks, kept together; none lets an exception out.
struct ServerCallbacks {
    static MHD_Result access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* upload, std::size_t* uploadSize, void** context) noexcept
    {
        auto* server = static_cast<Server*>(self);
        auto* request = static_cast<Request*>(*context);
        try {
            if (!request) {
                request = new Request(connection, method, url, server->m_options.trustedProxies, server->m_ownOrigin);
                ++server->m_activeRequests;
                server->m_lastActivity = Request::Clock::now().time_since_epoch().count();
                *context = request;
                return server->begin(*request) == MHD_YES ? MHD_YES : MHD_NO;
            }
            return server->handle(*request, upload, uploadSize) == MHD_YES ? MHD_YES : MHD_NO;
        } catch (...) {
            return MHD_NO;
        }
    }

    static void completed(void* self, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode termination) noexcept
    {
        auto* server = static_cast<Server*>(self);
        auto* request = static_cast<Request*>(*context);
        if (!request)
            return;
        server->log(*request, termination);
        server->m_metrics->request(request->route, request->answered ? request->status : 0, request->bytesIn,
                                   request->bytesOut);
        if (request->context && request->route && request->route->timed())
            server->m_metrics->uploadTook(
                std::chrono::duration<double>(Request::Clock::now() - request->started).count());
        if (request->watched) {
            request->watched->requestDone();
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, server->m_options.idleTimeoutSeconds);
        }
        server->m_lastActivity = Request::Clock::now().time_since_epoch().count();
        --server->m_activeRequests;
        delete request;
        *context = nullptr;
    }

    static void connection(void* self, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) noexcept
    {
        auto* server = static_cast<Server*>(self);
        try {
            // A connection counts as use from its accept, before any request is whole: one still sending its
            // headers keeps an idle host from leaving.
            server->m_lastActivity = Request::Clock::now().time_since_epoch().count();
            if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                ++server->m_openConnections;
                // Handed over first, so that the close below finds whatever was filled in before a failure.
                auto* state = new ConnectionState;
                *socketContext = state;
                const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                if (info)
                    state->watched = server->m_watch.opened(info->connect_fd);
                if (info && server->m_options.ownerOnly)
                    state->peerUser = peerUserOf(connection, info->connect_fd);
                return;
            }
            --server->m_openConnections;
            if (auto* state = static_cast<ConnectionState*>(*socketContext)) {
                if (state->watched)
                    server->m_watch.closed(state->watched);
                delete state;
                *socketContext = nullptr;
            }
        } catch (...) {
        }
    }
};

namespace {
// Why libmicrohttpd ended a request early, for the log: an answer cut short is not a 200 that arrived.
const char* terminationText(int termination)
{
    switch (termination) {
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
        return "time-out";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
        return "stop";
    case MHD_REQUEST_TERMINATED_READ_ERROR:
        return "read-error";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
        return "client-closed";
    default:
        return "error";
    }
}

} // namespace

void Server::DaemonDeleter::operator()(MHD_Daemon* daemon) const
{
    MHD_stop_daemon(daemon);
}

Server::Server(ServerOptions options, WaitingWork& waits)
    : m_options(std::move(options))
    , m_waits(waits)
    , m_watch(std::chrono::seconds(m_options.requestTimeoutSeconds), std::chrono::seconds(m_options.idleTimeoutSeconds),
              ServerOptions::kConnectionLimit)
{}

Server::~Server() = default;

bool Server::start(std::vector<Route*> routes)
{
    m_routes = std::move(routes);
    m_metrics = std::make_unique<Metrics>(m_routes);
    const SocketAddress& listen = m_options.listen;
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (listen.isV6())
        flags |= MHD_USE_IPv6;
    // Links are made from the listen address when no public URL is named, and no one can open http://0.0.0.0/.
    if (listen.isWildcard() && !m_options.publicUrl) {
        m_error =
            "listening on every address (" + listen.host() + ") gives no address for links; name it with --public-url";
        return false;
    }
    // Only a client on this machine has a socket whose owner the kernel can name; one from elsewhere would always be
    // refused, which no one means.
    if (m_options.ownerOnly) {
        if (!listen.isLoopback()) {
            m_error = "--owner-only needs a loopback listen address (127.0.0.0/8 or ::1), not " + listen.host();
            return false;
        }
        if (const auto fault = checkPeerOwners(listen.get())) {
            m_error = "--owner-only: " + *fault;
            return false;
        }
    }
    // The socket is bound first, for its port, and listens only once the links, the accepted names and the routes
    // are ready: a connection that arrives during start-up waits in the kernel's queue (or is refused before the
    // listen) rather than meeting a host that does not yet know its own name. A socket from systemd already listens;
    // its connections wait in its queue until the daemon runs.
    int listenFd = m_options.listenFd;
    m_port = listen.port();
    UniqueFd bound;
    if (listenFd < 0) {
        bound.reset(::socket(listen.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int on = 1;
        // As libmicrohttpd binds its own: the port may be taken again at once after a restart, and [::] is IPv6 only.
        sockaddr_storage local{};
        socklen_t localSize = sizeof local;
        if (!bound || ::setsockopt(bound.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || (listen.isV6() && ::setsockopt(bound.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            || ::bind(bound.get(), listen.get(), listen.length()) != 0
            || ::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
            m_error =
                "cannot listen on " + listen.host() + ":" + std::to_string(listen.port()) + ": " + std::strerror(errno);
            return false;
        }
        m_port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    }
    m_publicUrl = m_options.publicUrl ? m_options.publicUrl->text() : "http://" + listen.authority(m_port);
    // The name that requests may ask for besides an address and localhost.
    m_publicHost = m_options.publicUrl ? m_options.publicUrl->host : listen.host();
    m_ownOrigin = m_options.publicUrl ? originOf(m_options.publicUrl->scheme, m_options.publicUrl->authority)
                                      : originOf("http", listen.authority(m_port));
    for (Route* route : m_routes)
        if (const std::string said = route->started(m_publicUrl); !said.empty())
            std::fprintf(stderr, "brenvast-host: %s\n", said.c_str());
    if (bound) {
        if (::listen(bound.get(), SOMAXCONN) != 0) {
            m_error = "cannot listen on " + listen.host() + ":" + std::to_string(m_port) + ": " + std::strerror(errno);
            return false;
        }
        // The daemon's from here, which closes it when it stops; on a failed start the process ends anyway.
        listenFd = bound.release();
    }
    m_lastActivity = Request::Clock::now().time_since_epoch().count();
    // A few threads with epoll, as many as there are cores: one thread per connection costs half the serving rate,
    // and nothing in a handler waits long on a local disk (network fetches run on threads of their own). An object
    // store is another matter: a commit or a read waits on the network, so the site asks for more threads.
    // Behind a trusted proxy every connection comes from the proxy: a cap per address would be one for the whole site.
    const unsigned perAddressLimit =
        m_options.perAddressLimit.value_or(m_options.trustedProxies.empty() ? ServerOptions::kPerAddressLimit : 0);
    const unsigned threads = m_options.threads ? m_options.threads : std::max(2u, std::thread::hardware_concurrency());
    m_daemon.reset(MHD_start_daemon(
        flags, m_port, nullptr, nullptr, &ServerCallbacks::access, this, MHD_OPTION_LISTEN_SOCKET, listenFd,
        MHD_OPTION_CONNECTION_LIMIT, ServerOptions::kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        perAddressLimit, MHD_OPTION_CONNECTION_TIMEOUT, m_options.idleTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED,
        &ServerCallbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION, &ServerCallbacks::connection, this,
        MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_END));
    if (!m_daemon) {
        m_error = "cannot listen on " + listen.host() + ":" + std::to_string(m_port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string Server::metricsText() const
{
    return m_metrics->text(m_waits.busy(WaitingWork::Pool::Fetches), m_watch.cutOff());
}

bool Server::stop()
{
    if (!m_daemon)
        return true;
    const auto deadline = Request::Clock::now() + ServerOptions::kStopLimit;
    const MHD_socket listener = MHD_quiesce_daemon(m_daemon.get());
    for (Route* route : m_routes)
        route->stopping();
    // Requests under way get the grace time; idle keep-alive connections do not hold the stop.
    const auto waitForRequests = [this](Request::Clock::time_point until) {
        while (m_activeRequests > 0 && Request::Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    waitForRequests(deadline - ServerOptions::kStopAnswerTime);
    // Suspended connections must be back before the daemon goes: work that still waits is answered 503 now, and work
    // that still runs half-way through the last second (cancelled fetches return within moments); what runs on is
    // left to the process's end.
    const bool workEnded = m_waits.stop(deadline - ServerOptions::kStopAnswerTime / 2);
    // The 503s just queued go out before the daemon closes their connections.
    waitForRequests(deadline);
    if (!workEnded) {
        std::fprintf(stderr, "brenvast-host: work off the serving threads did not stop in time; leaving without a "
                             "clean stop\n");
        (void)m_daemon.release();
        return false;
    }
    m_daemon.reset();
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
    return true;
}

bool Server::idleFor(Request::Clock::duration quiet) const
{
    const Request::Clock::time_point last{Request::Clock::duration(m_lastActivity.load())};
    return m_openConnections == 0 && m_activeRequests == 0 && m_waits.busy(WaitingWork::Pool::Fetches) == 0
           && Request::Clock::now() - last >= quiet;
}

int Server::begin(Request& request)
{
    if (request.watched)
        request.watched->headersIn();
    if (const auto fault = request.framingFault()) {
        Answer refused = Answer::error(*fault);
        refused.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(request, std::move(refused));
    }
    // A proxy in front that is not named as trusted makes every client behind it loopback, with loopback's rights.
    if (m_options.trustedProxies.empty() && request.client.isLoopback() && request.header("X-Forwarded-For")
        && !m_warnedOfProxy.exchange(true))
        std::fprintf(stderr, "brenvast-host: a request from loopback carries X-Forwarded-For, but no --trusted-proxy "
                             "is set: every client of that proxy counts as loopback, with its rights\n");
    if (!request.client.asksForUs(m_publicHost)) {
        Answer refused = Answer::error({421, "这个主机名不属于本图床"});
        refused.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(request, std::move(refused));
    }
    // libmicrohttpd closes a connection whose answer comes in this first call, as if its body were refused; reads
    // answer in the last call and so keep the connection alive. A request with a body (an upload) may still be
    // refused here, before its body is read.
    if (request.isPost()) {
        request.route = match(request);
        return request.route ? queueOrWait(request, request.route->begin(request))
                             : queue(request, Answer::error({404, "没有这个地址"}));
    }
    if (request.declaredLength().value_or(0) > kMaxUnreadBody)
        return queue(request, Answer::error({413, "请求体过大"}));
    return MHD_YES;
}

int Server::handle(Request& request, const char* upload, std::size_t* uploadSize)
{
    const std::size_t size = std::exchange(*uploadSize, 0);
    if (request.answered)
        return MHD_YES;  // what a refused upload still sends is dropped
    if (request.waiting) // back from work that waited: a login check, a store call or a network fetch
        return queueOrWait(request, WaitingWork::takeResult(request)(request));
    if (size > 0) {
        if (request.watched)
            request.watched->bodyIn(size);
        request.bytesIn += size;
        // A body that no route reads is dropped, up to a little; one that goes on is cut off.
        if (!request.context)
            return request.bytesIn > kMaxUnreadBody ? MHD_NO : MHD_YES;
        // An answer now could not be sent: libmicrohttpd sends one only before or after the body. A body that goes
        // on past any honest form ends the connection instead.
        if (auto refused = request.route->receive(request, upload, size)) {
            request.closedBecause = refused->status;
            return MHD_NO;
        }
        return MHD_YES;
    }
    // The whole request is in: from here on it waits on us (the store, a network fetch), not on the client, and the
    // store's own deadlines bound that wait.
    if (request.watched)
        request.watched->exempt();
    if (!request.route)
        request.route = match(request);
    if (!request.route)
        return queue(request, Answer::error({404, "没有这个地址"}));
    return queueOrWait(request, request.route->finish(request));
}

Route* Server::match(const Request& request) const
{
    for (Route* route : m_routes)
        if (route->matches(request))
            return route;
    return nullptr;
}

int Server::queue(Request& request, Answer answer)
{
    if (request.route)
        request.route->dress(request, answer);
    const bool bodyless = request.isHead() || answer.status == 304;
    const bool part = answer.file || answer.reader || answer.shared;
    const std::uint64_t bytes = bodyless ? 0 : part ? answer.length : answer.body.size();
    MHD_Response* response = nullptr;
    if (answer.file) {
        // Sent straight from the file; the response takes the descriptor and closes it.
        response = MHD_create_response_from_fd_at_offset64(answer.length, answer.file.get(), answer.offset);
        if (response)
            answer.file.release();
    } else if (answer.reader) {
        // Streamed from the store a block at a time; the response owns the reader.
        response = createReaderResponse(std::move(answer.reader), answer.offset, answer.length);
    } else if (answer.shared) {
        // Sent from the shared bytes themselves, which the response holds until it is done.
        auto held = std::make_unique<std::shared_ptr<const std::string>>(std::move(answer.shared));
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            answer.length, const_cast<char*>((*held)->data() + answer.offset), &releaseShared, held.get());
        if (response)
            held.release();
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(request.connection, unsigned(answer.status), response);
    MHD_destroy_response(response);
    if (queued != MHD_YES)
        return MHD_NO;
    request.answered = true;
    request.status = answer.status;
    request.bytesOut = bytes;
    // An answer that is still moving is not cut by libmicrohttpd's idle time-out, which a long answer to a slow reader
    // outlasts (the time-out does not see the sending); the watch holds the reader to a minimum rate instead.
    if (request.watched) {
        request.watched->answering();
        MHD_set_connection_option(request.connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    }
    return MHD_YES;
}

int Server::queueOrWait(Request& request, std::optional<Answer> answer)
{
    return answer ? queue(request, std::move(*answer)) : MHD_YES;
}

void Server::log(const Request& request, int termination) const
{
    const double ms = std::chrono::duration<double, std::milli>(Request::Clock::now() - request.started).count();
    // What was sent, or "-" when nothing was, and why a request ended early. Bodies are never logged, and what the
    // client wrote is escaped.
    const std::string status = request.answered ? std::to_string(request.status) : "-";
    std::string ending;
    if (!request.answered && request.closedBecause)
        ending = " closed:" + std::to_string(request.closedBecause);
    else if (termination != MHD_REQUEST_TERMINATED_COMPLETED_OK)
        ending = std::string(request.answered ? " cut:" : " ended:") + terminationText(termination);
    char line[kLogLineBytes];
    const int length =
        std::snprintf(line, sizeof line, "%s %s %s %s %llu %.1fms%s\n", request.client.addressText().c_str(),
                      logText(request.method).c_str(), logText(request.path).c_str(), status.c_str(),
                      static_cast<unsigned long long>(request.bytesOut), ms, ending.c_str());
    if (length <= 0)
        return;
    // One write of its own, not through stderr's lock, which every server thread would wait on in turn; a line cut at
    // the buffer's end still ends its line.
    if (std::size_t(length) >= sizeof line)
        line[sizeof line - 2] = '\n';
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, line, std::min(std::size_t(length), sizeof line - 1));
}
