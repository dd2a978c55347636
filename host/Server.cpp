#include "Server.h"

#include "Answer.h"
#include "FrontPage.h"
#include "ImageRoute.h"
#include "Request.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
FetchPolicy fetchPolicyOf(const HostOptions& options)
{
    FetchPolicy policy = options.fetch;
    policy.maxSize = options.maxSize;
    return policy;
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
                request = new Request(connection, method, url);
                ++server->m_activeRequests;
                *context = request;
                // libmicrohttpd closes a connection whose answer comes in this first call, as if its body were
                // refused; reads answer in the next call and so keep the connection alive. Uploads may still be
                // refused here, before their body is read.
                if (!request->isPost())
                    return MHD_YES;
            }
            return server->handle(*request, upload, uploadSize) == MHD_YES ? MHD_YES : MHD_NO;
        } catch (...) {
            return MHD_NO;
        }
    }

    static void completed(void* self, MHD_Connection*, void** context, MHD_RequestTerminationCode) noexcept
    {
        auto* server = static_cast<Server*>(self);
        auto* request = static_cast<Request*>(*context);
        if (!request)
            return;
        server->log(*request);
        --server->m_activeRequests;
        delete request;
        *context = nullptr;
    }
};

void Server::DaemonDeleter::operator()(MHD_Daemon* daemon) const
{
    MHD_stop_daemon(daemon);
}

Server::Server(HostOptions options, Store& store)
    : m_options(std::move(options))
    , m_store(store)
    , m_fetches(store, fetchPolicyOf(m_options))
    , m_uploads(m_options, store, m_fetches)
{
    if (m_options.uploadFrom.empty())
        m_options.uploadFrom = *parseNetworks("127.0.0.0/8,::1/128");
}

Server::~Server() = default;

bool Server::start()
{
    sockaddr_storage address{};
    // A few threads with epoll, as many as there are cores: one thread per connection costs half the serving rate.
    // Nothing in a handler waits long: network fetches run on threads of their own.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, m_options.listenHost.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(m_options.port);
    } else if (::inet_pton(AF_INET6, m_options.listenHost.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(m_options.port);
        flags |= MHD_USE_IPv6;
    } else {
        m_error = "not an IP address: " + m_options.listenHost;
        return false;
    }
    m_daemon.reset(MHD_start_daemon(
        flags, m_options.port, nullptr, nullptr, &ServerCallbacks::access, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_CONNECTION_LIMIT, HostOptions::kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        HostOptions::kPerAddressLimit, MHD_OPTION_CONNECTION_TIMEOUT, m_options.idleTimeoutSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::completed, this, MHD_OPTION_THREAD_POOL_SIZE,
        std::max(2u, std::thread::hardware_concurrency()), MHD_OPTION_END));
    if (!m_daemon) {
        m_error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.port) + ": "
                  + std::strerror(errno);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : m_options.port;
    if (!m_options.publicUrl.empty()) {
        m_publicUrl = m_options.publicUrl;
        while (!m_publicUrl.empty() && m_publicUrl.back() == '/')
            m_publicUrl.pop_back();
    } else {
        const bool bracket = m_options.listenHost.find(':') != std::string::npos;
        m_publicUrl = "http://" + (bracket ? "[" + m_options.listenHost + "]" : m_options.listenHost) + ":"
                      + std::to_string(m_port);
    }
    m_uploads.setPublicUrl(m_publicUrl);
    return true;
}

void Server::stop()
{
    if (!m_daemon)
        return;
    const MHD_socket listener = MHD_quiesce_daemon(m_daemon.get());
    m_fetches.cancel();
    const auto deadline = Request::Clock::now() + HostOptions::kStopGrace;
    // Requests under way get the grace time; idle keep-alive connections do not hold the stop. Suspended
    // connections must be back before the daemon goes; cancelled fetches return within a second or so.
    while ((Request::Clock::now() < deadline && m_activeRequests > 0) || m_fetches.running() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_daemon.reset();
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
}

int Server::handle(Request& request, const char* upload, std::size_t* uploadSize)
{
    if (!request.upload && !request.answered)
        return route(request);
    if (request.answered) {
        *uploadSize = 0; // what a refused upload still sends is dropped
        return MHD_YES;
    }
    if (request.fetch && request.fetch->done())
        return queue(request, m_uploads.fetched(request));
    if (*uploadSize > 0) {
        const std::size_t size = std::exchange(*uploadSize, 0);
        if (auto answer = m_uploads.receive(request, upload, size))
            return queue(request, std::move(*answer));
        return MHD_YES;
    }
    if (auto answer = m_uploads.finish(request))
        return queue(request, std::move(*answer));
    return MHD_YES;
}

int Server::route(Request& request)
{
    const bool uploadRoute = UploadRoute::handles(request.path);
    if (request.isPost() && uploadRoute) {
        if (auto refused = m_uploads.begin(request))
            return queue(request, std::move(*refused));
        return MHD_YES;
    }
    if (request.isRead()) {
        if (request.path == "/")
            return queue(request, frontPage(request, m_store));
        if (request.path.rfind("/i/", 0) == 0)
            return queue(request, serveImage(request, m_store));
    }
    if (uploadRoute)
        return queue(request, Answer::error({405, "只接受 POST"}));
    return queue(request, Answer::error({404, "没有这个地址"}));
}

int Server::queue(Request& request, Answer answer)
{
    MHD_Response* response = nullptr;
    if (answer.file) {
        // Sent straight from the file; the response takes the descriptor and closes it.
        response = MHD_create_response_from_fd_at_offset64(answer.length, answer.file.get(), answer.offset);
        if (response)
            answer.file.release();
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    request.answered = true;
    request.status = answer.status;
    request.bytesOut = request.isHead() ? 0 : answer.file ? answer.length : answer.body.size();
    const MHD_Result queued = MHD_queue_response(request.connection, unsigned(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

void Server::log(const Request& request) const
{
    const double ms = std::chrono::duration<double, std::milli>(Request::Clock::now() - request.started).count();
    // One line per request; bodies are never logged.
    std::fprintf(stderr, "%s %s %s %d %llu %.1fms\n", request.client.addressText().c_str(), request.method.c_str(),
                 request.path.c_str(), request.status, static_cast<unsigned long long>(request.bytesOut), ms);
}
