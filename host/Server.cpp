/*
 * Runs the HTTP side of an image host on libmicrohttpd: it takes uploads as forms, serves stored
 * images and shows a small front page. The library's C callbacks in ServerCallbacks create one
 * Server::Request per request, feed form data into it and delete it at the end; handle decides
 * between them which step comes next. Uploaded bytes go into an Ingest, and store checks and
 * commits it to the Store, whose returned name becomes the link in the JSON reply. Network images
 * are fetched on separate threads while their connection is suspended. The counters
 * m_activeRequests and m_fetches, the time m_lastActivity and the flag m_stopping are shared
 * between these threads, stop and idleFor.
 */
#include "Server.h"

#include "ByteRange.h"

#include <microhttpd.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {
// The post processor's own buffer, per upload.
constexpr std::size_t kPostBuffer = 64 * 1024;
// A form around a file of the maximum size is never larger than this much more.
constexpr std::uint64_t kFormOverhead = 64 * 1024;
// Form fields of one upload, and bytes of text in all of them: the window sends two.
constexpr unsigned kMaxFields = 16;
constexpr std::size_t kMaxTextBytes = 16 * 1024;
// All three paths are handled alike. handle compares the whole path, so a trailing slash makes it
// a different, unknown address.
const char* const kUploadPaths[] = {"/api/image.ali", "/api/image.jd", "/api/image.sogou"};

using Clock = std::chrono::steady_clock;

// Lets a unique_ptr own the C post processor, so that it is freed with its request when the upload
// ends early. finishUpload releases it first, because there the result of the destroy call
// matters.
struct PostProcessorDeleter {
    void operator()(MHD_PostProcessor* processor) const { MHD_destroy_post_processor(processor); }
};

// The caller's function writes only keys and values; the braces around them are written here. The
// text is copied out by length, since the buffer dies with this call.
std::string jsonText(const std::function<void(rapidjson::Writer<rapidjson::StringBuffer>&)>& fill)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    fill(writer);
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

// The HTTP status is repeated in the body as "code", so a client that sees only the JSON still
// learns it.
std::string errorJson(const HostError& error)
{
    return jsonText([&](auto& writer) {
        writer.Key("code");
        writer.Int(error.status);
        writer.Key("msg");
        writer.String(error.message.c_str(), rapidjson::SizeType(error.message.size()));
    });
}

// The reply to a successful upload; the window reads "imgurl".
std::string successJson(const std::string& link, std::uint64_t size, const ImageType& type)
{
    return jsonText([&](auto& writer) {
        writer.Key("code");
        writer.Int(200);
        writer.Key("msg");
        writer.String("上传成功");
        writer.Key("imgurl");
        // Strings are passed with their lengths: mediaType is a view, which need not end in a zero
        // byte.
        writer.String(link.c_str(), rapidjson::SizeType(link.size()));
        writer.Key("size");
        writer.Uint64(size);
        writer.Key("type");
        writer.String(type.mediaType.data(), rapidjson::SizeType(type.mediaType.size()));
        // Width and height are written together or not at all: if either is 0, a reader finds
        // neither key rather than a zero.
        if (type.width && type.height) {
            writer.Key("width");
            writer.Uint(type.width);
            writer.Key("height");
            writer.Uint(type.height);
        }
    });
}

// Makes text from a request fit to stand in HTML, as content or inside either kind of quotes. For
// example, a<b becomes a&lt;b. Working one character at a time, it never escapes the ampersands it
// has just written.
std::string htmlEscaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The result is a view into the caller's text, so that text must outlive it. Text that is all
// blanks gives an empty view.
std::string_view trimmed(std::string_view text)
{
    // Blank means byte values 0 to 32, so tabs and line ends go too. Without the cast, a UTF-8
    // byte such as 0xE4 would be negative where char is signed, and would be trimmed as a blank.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The address belongs to the connection and must not be kept past it. It may be null: beginUpload
// treats that as not allowed.
const sockaddr* clientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? info->client_addr : nullptr;
}
} // namespace

// What is remembered about one request between callbacks, from the first access call until
// completed deletes it. It is reached through the library's per-request context pointer.
struct Server::Request {
    Clock::time_point started = Clock::now();
    std::string method;
    std::string path;
    // Stays 0 in the log line when the request ended before an answer was made.
    int status = 0;
    std::uint64_t bytes = 0;
    bool responded = false;

    // An upload in progress.
    std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> post;
    // Null until the first piece of a Filedata part with a file name arrives; finishUpload takes
    // that as a form without a file and turns to imgurl.
    std::unique_ptr<Ingest> file;
    std::string imgurl;
    unsigned fields = 0;
    std::size_t textBytes = 0;
    // The first thing that went wrong while the form was read. Once set, the remaining body is no
    // longer parsed, and this is the error the client gets.
    std::optional<HostError> failure;
    std::uint64_t drained = 0;
    // The post processor hands its callback a single pointer, the request, so field finds the
    // store and the options through this one.
    Server* server = nullptr;

    // A network image being fetched off the server's threads while the connection is suspended.
    std::thread fetcher;
    std::unique_ptr<Ingest> fetched;
    std::optional<HostError> fetchFailure;
    // Set by the fetching thread after fetched and fetchFailure are written. Being atomic, it also
    // makes those two visible to the server thread that reads it as true.
    std::atomic<bool> fetchDone{false};

    // The fetching thread writes into this object, so it must have ended before the members go.
    // Destroying a std::thread that is still joinable would also end the whole program.
    ~Request()
    {
        if (fetcher.joinable())
            fetcher.join();
    }
};

// The C callbacks, kept together; none lets an exception out.
struct ServerCallbacks {
    // The library calls this several times for one request: once with the headers, then for each
    // piece of the body, and once more when the body is complete. An exception becomes MHD_NO,
    // which closes the connection, because it must not unwind through C code.
    static MHD_Result access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* upload, std::size_t* uploadSize, void** context) noexcept
    {
        auto* server = static_cast<Server*>(self);
        auto* request = static_cast<Server::Request*>(*context);
        try {
            if (!request) {
                request = new Server::Request;
                ++server->m_activeRequests;
                server->m_lastActivity = Clock::now().time_since_epoch().count();
                request->method = method;
                request->path = url;
                request->server = server;
                *context = request;
                // libmicrohttpd closes a connection whose answer comes in this first call, as if its body were
                // refused; reads answer in the next call and so keep the connection alive. Uploads may still be
                // refused here, before their body is read.
                if (request->method != MHD_HTTP_METHOD_POST)
                    return MHD_YES;
            }
            return server->handle(connection, *request, upload, uploadSize) == MHD_YES ? MHD_YES : MHD_NO;
        } catch (...) {
            return MHD_NO;
        }
    }

    // Called when a request is over, whether answered or broken off, and so the one place where
    // the Request is freed and m_activeRequests goes down. The context is null when access never
    // got as far as making a Request.
    static void completed(void*, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) noexcept
    {
        auto* request = static_cast<Server::Request*>(*context);
        if (!request)
            return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - request->started).count();
        // One line per request; bodies are never logged.
        std::fprintf(stderr, "%s %s %s %d %llu %.1fms\n", addressText(clientAddress(connection)).c_str(),
                     request->method.c_str(), request->path.c_str(), request->status,
                     static_cast<unsigned long long>(request->bytes), ms);
        request->server->m_lastActivity = Clock::now().time_since_epoch().count();
        --request->server->m_activeRequests;
        delete request;
        *context = nullptr;
    }

    // Receives the form piece by piece: a long value comes in several calls with a growing offset,
    // so data is only a fragment and must be appended. MHD_NO stops the parsing, and the reason
    // waits in request.failure for handle.
    static MHD_Result field(void* context, MHD_ValueKind, const char* key, const char* filename, const char*,
                            const char*, const char* data, std::uint64_t offset, std::size_t size) noexcept
    {
        auto& request = *static_cast<Server::Request*>(context);
        Server& server = *request.server;
        const auto fail = [&](HostError error) {
            if (!request.failure)
                request.failure = std::move(error);
            return MHD_NO;
        };
        // Only the first piece of a field has offset 0, so a file in many pieces counts once. With
        // a limit of 16, the 17th field fails.
        if (offset == 0 && ++request.fields > kMaxFields)
            return fail({400, "表单字段过多"});
        const std::string_view name(key ? key : "");
        // A Filedata field without a file name is plain text: it falls through to the text limit
        // below and its content is dropped.
        if (name == "Filedata" && filename) {
            if (!request.file)
                request.file = server.m_store.begin();
            // Checked before the piece is written, so the temporary file never grows past maxSize.
            // This is the limit that holds when the client declares no length.
            if (request.file->size() + size > server.m_options.maxSize)
                return fail({413, "文件超过大小限制"});
            if (!request.file->append(data, size))
                return fail(request.file->error().value_or(HostError{500, "存储失败"}));
            return MHD_YES;
        }
        // Text of unknown fields counts as well, and so does the name, on every call. Otherwise a
        // form could carry unlimited text in fields that nobody reads.
        request.textBytes += size + name.size();
        if (request.textBytes > kMaxTextBytes)
            return fail({400, "表单字段过长"});
        if (name == "imgurl")
            request.imgurl.append(data, size);
        return MHD_YES;
    }
};

void Server::DaemonDeleter::operator()(MHD_Daemon* daemon) const
{
    MHD_stop_daemon(daemon);
}

Server::Server(HostOptions options, Store& store)
    : m_options(std::move(options))
    , m_store(store)
{
    // With no networks configured, only this machine may upload. The list is never empty after
    // this, so beginUpload needs no special case.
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
    // Both pointers view the same zeroed storage, which is large enough for either family; only
    // the one whose address parses is filled in.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // Only literal addresses are accepted, as names are not looked up. This holds even when a
    // listening socket is passed in, because the address also decides the IPv6 flag and the
    // default public address.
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
    // A socket from systemd is already bound and listening; otherwise the daemon binds the address itself.
    const MHD_OptionItem listener[] = {m_options.listenFd >= 0
                                           ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, m_options.listenFd, nullptr}
                                           : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, &address},
                                       {MHD_OPTION_END, 0, nullptr}};
    m_lastActivity = Clock::now().time_since_epoch().count();
    // The pool has at least two threads, also because hardware_concurrency may return 0 when it
    // does not know. The handler gets this server as its context, so the Server must stay at the
    // same address while the daemon runs.
    m_daemon.reset(MHD_start_daemon(
        flags, m_options.port, nullptr, nullptr, &ServerCallbacks::access, this, MHD_OPTION_ARRAY, listener,
        MHD_OPTION_CONNECTION_LIMIT, HostOptions::kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        HostOptions::kPerAddressLimit, MHD_OPTION_CONNECTION_TIMEOUT, m_options.idleTimeoutSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::completed, nullptr, MHD_OPTION_THREAD_POOL_SIZE,
        std::max(2u, std::thread::hardware_concurrency()), MHD_OPTION_END));
    if (!m_daemon) {
        m_error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.port) + ": "
                  + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks a free port, so the real one is asked from the daemon before
    // links are built from it.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : m_options.port;
    if (!m_options.publicUrl.empty()) {
        m_publicUrl = m_options.publicUrl;
        // linkTo adds "/i/" itself, so a slash kept here would give links with two slashes, and
        // finishUpload would not recognise the usual form as its own.
        while (!m_publicUrl.empty() && m_publicUrl.back() == '/')
            m_publicUrl.pop_back();
    } else {
        // An IPv6 address goes in brackets, or its colons could not be told from the one before
        // the port.
        const bool bracket = m_options.listenHost.find(':') != std::string::npos;
        m_publicUrl = "http://" + (bracket ? "[" + m_options.listenHost + "]" : m_options.listenHost) + ":"
                      + std::to_string(m_port);
    }
    return true;
}

// Stops in a fixed order: no new connections, fetches told to give up, a wait, then the daemon,
// then the listening socket. A second call returns at once, as the daemon is gone by then.
void Server::stop()
{
    if (!m_daemon)
        return;
    // After this call the library no longer owns the listening socket, so it has to be closed here
    // at the end.
    const MHD_socket listener = MHD_quiesce_daemon(m_daemon.get());
    m_stopping = true; // running fetches give up, so that their connections can finish
    const auto deadline = Clock::now() + HostOptions::kStopGrace;
    // Requests under way get the grace time; idle keep-alive connections do not hold the stop. Suspended
    // connections must be back before the daemon goes; cancelled fetches return within a second or so.
    while ((Clock::now() < deadline && m_activeRequests > 0) || m_fetches > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_daemon.reset();
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
}

// Says whether nothing has happened for the given time. A long transfer or a running fetch counts
// as activity however old its start is. With the last activity 40 seconds ago, a quiet time of 30
// seconds gives true and one of 60 gives false.
bool Server::idleFor(Clock::duration quiet) const
{
    // The atomic holds the clock's bare tick count; here it becomes a time point again. Both sides
    // must use the same steady clock.
    const Clock::time_point last{Clock::duration(m_lastActivity.load())};
    return m_activeRequests == 0 && m_fetches == 0 && Clock::now() - last >= quiet;
}

namespace {
int respond(MHD_Connection* connection, Server::Request& request, int status, const std::string& body,
            const char* contentType, const std::vector<std::pair<const char*, std::string>>& headers = {})
{
    // The body is copied because callers pass temporaries, such as the JSON of an error, which are
    // gone before the library has sent them.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : headers)
        MHD_add_response_header(response, name, value.c_str());
    request.status = status;
    request.bytes = body.size();
    request.responded = true;
    const MHD_Result queued = MHD_queue_response(connection, unsigned(status), response);
    // Gives up only this function's hold on the response; once queued, the library keeps its own
    // until it is sent.
    MHD_destroy_response(response);
    return queued;
}

int respondError(MHD_Connection* connection, Server::Request& request, const HostError& error)
{
    return respond(connection, request, error.status, errorJson(error), "application/json; charset=utf-8");
}
} // namespace

// Chooses the next step from what the request has reached so far. Setting *uploadSize to 0 tells
// the library that the piece was used up. A call with no bytes while a form is being read means
// the body is complete.
int Server::handle(MHD_Connection* connection, Request& request, const char* upload, std::size_t* uploadSize)
{
    const bool isPost = request.method == MHD_HTTP_METHOD_POST;
    if (!request.post && !request.responded) {
        const bool uploadRoute = std::any_of(std::begin(kUploadPaths), std::end(kUploadPaths),
                                             [&](const char* p) { return request.path == p; });
        if (isPost && uploadRoute)
            return beginUpload(connection, request);
        // HEAD takes the same way as GET: the library sends the headers and leaves out the body.
        if (request.method == MHD_HTTP_METHOD_GET || request.method == MHD_HTTP_METHOD_HEAD) {
            if (request.path == "/")
                return serveFrontPage(connection, request);
            if (request.path.rfind("/i/", 0) == 0)
                return serveImage(connection, request);
        }
        // A known upload path with another method gets 405; everything left over, including a POST
        // to any other path, gets 404.
        if (uploadRoute)
            return respondError(connection, request, {405, "只接受 POST"});
        return respondError(connection, request, {404, "没有这个地址"});
    }
    if (request.responded) {
        *uploadSize = 0; // what a refused upload still sends is dropped
        return MHD_YES;
    }
    if (request.fetchDone)
        return finishFetch(connection, request);
    if (*uploadSize > 0) {
        if (request.failure) {
            // The rest is read and dropped, so that the client is still reading when the answer comes; a body that
            // goes on past any honest form is cut off with the answer.
            request.drained += *uploadSize;
            *uploadSize = 0;
            // The allowance is the same as for a declared length. With maxSize at 10 MiB, up to 10
            // MiB and 64 KiB are dropped quietly after a failure before the answer goes out.
            if (request.drained > m_options.maxSize + kFormOverhead)
                return refuseUpload(connection, request);
            return MHD_YES;
        }
        // The field callback may have set a more exact failure during this call, such as 413, and
        // the general one must not replace it.
        if (MHD_post_process(request.post.get(), upload, *uploadSize) != MHD_YES && !request.failure)
            request.failure = HostError{400, "表单格式错误"};
        *uploadSize = 0;
        return MHD_YES;
    }
    return finishUpload(connection, request);
}

// Refusals made here reach the client before its body is read. MHD_YES without an answer means
// that the body may come.
int Server::beginUpload(MHD_Connection* connection, Request& request)
{
    const sockaddr* client = clientAddress(connection);
    const bool allowed = client
                         && std::any_of(m_options.uploadFrom.begin(), m_options.uploadFrom.end(),
                                        [&](const Network& network) { return network.contains(client); });
    if (!allowed)
        return respondError(connection, request, {403, "不允许从这个地址上传"});

    // An early refusal only. A missing or unreadable length leaves nothing to compare, and the
    // count in field then sets the limit.
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
        std::uint64_t declared = 0;
        const std::string_view text(length);
        std::from_chars(text.data(), text.data() + text.size(), declared);
        if (declared > m_options.maxSize + kFormOverhead)
            return respondError(connection, request, {413, "文件超过大小限制"});
    }
    // Takes the boundary from the header, also when older clients send the type twice, comma-joined.
    request.post.reset(MHD_create_post_processor(connection, kPostBuffer, &ServerCallbacks::field, &request));
    if (!request.post)
        return respondError(connection, request, {400, "需要 multipart/form-data 表单"});
    return MHD_YES;
}

// Runs once the whole body has been read. A file wins over imgurl when the form has both. The post
// processor is released before it is destroyed, so that it is not destroyed twice; the flush may
// itself set a failure, which is why that is tested again.
int Server::finishUpload(MHD_Connection* connection, Request& request)
{
    // Flushes the last part into the field callback, and says whether the form ended as a form must.
    if (!request.failure && MHD_destroy_post_processor(request.post.release()) != MHD_YES && !request.failure)
        request.failure = HostError{400, "表单不完整"};
    if (request.failure)
        return refuseUpload(connection, request);

    std::unique_ptr<Ingest> ingest = std::move(request.file);
    if (!ingest) {
        const std::string address(trimmed(request.imgurl));
        if (address.empty())
            return respondError(connection, request, {400, "表单缺少 Filedata 文件或 imgurl 地址"});
        // A link to this host is answered from the store.
        const std::string own = m_publicUrl + "/i/";
        // Fetching such a link would have this server make a request to itself. A link ending in
        // /i/abc.png opens id abc as PNG; if the store lacks it, the answer is 422 and no fetch is
        // tried.
        if (address.rfind(own, 0) == 0) {
            const std::string name = address.substr(own.size());
            const std::size_t dot = name.rfind('.');
            const auto type = dot == std::string::npos ? std::nullopt : imageTypeOfExtension(name.substr(dot + 1));
            const auto image = type ? m_store.open(name.substr(0, dot), *type) : std::nullopt;
            if (image) {
                return respond(connection, request, 200, successJson(address, image->size, *type),
                               "application/json; charset=utf-8");
            }
            return respondError(connection, request, {422, "本站没有这张图片"});
        }
        return startFetch(connection, request, address);
    }
    return store(connection, request, std::move(ingest));
}

int Server::refuseUpload(MHD_Connection* connection, Request& request)
{
    request.file.reset(); // its temporary file goes before the answer does, not with the connection
    return respondError(connection, request, *request.failure);
}

int Server::startFetch(MHD_Connection* connection, Request& request, const std::string& address)
{
    // fetch_add returns the count before this request. With a limit of 4, the callers that see 0
    // to 3 go on, while one that sees 4 takes its increment back and is refused.
    if (m_fetches.fetch_add(1) >= kMaxFetches) {
        --m_fetches;
        return respondError(connection, request, {503, "正在抓取的网络图片太多, 请稍后再试"});
    }
    // A fetch may take up to a minute; it runs on a thread of its own so that the server's threads keep serving.
    MHD_suspend_connection(connection);
    // The address is copied because the caller's string is gone when finishUpload returns. The
    // request is held by reference, which works because its destructor waits for this thread.
    request.fetcher = std::thread([this, connection, &request, address] {
        request.fetched = m_store.begin();
        FetchPolicy policy = m_options.fetch;
        policy.maxSize = m_options.maxSize;
        // stop sets this flag, so a fetch under way can end early rather than hold up the
        // shutdown.
        policy.cancel = &m_stopping;
        request.fetchFailure = fetchInto(address, *request.fetched, policy);
        // Must come after the results are written and before the connection is resumed, since
        // another thread may read them from then on.
        request.fetchDone = true;
        --m_fetches;
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

int Server::finishFetch(MHD_Connection* connection, Request& request)
{
    request.fetcher.join();
    if (request.fetchFailure) {  // a network image that is not there, too big or refused: the image's fault
        request.fetched.reset(); // its temporary file goes before the answer does
        return respondError(connection, request, *request.fetchFailure);
    }
    return store(connection, request, std::move(request.fetched));
}

// The common end of both ways in, uploaded file and fetched image. Nothing is committed until the
// data is free of write errors, not empty and recognised as an image.
int Server::store(MHD_Connection* connection, Request& request, std::unique_ptr<Ingest> ingest)
{
    if (const auto failed = ingest->error())
        return respondError(connection, request, *failed);
    if (ingest->size() == 0)
        return respondError(connection, request, {400, "上传文件为空"});
    const std::string_view head = ingest->head();
    // The type comes from the first bytes of the data; the file name and the type stated by the
    // client play no part.
    const auto type = sniffImage(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    if (!type) {
        const bool fetched = !request.imgurl.empty();
        return respondError(connection, request,
                            fetched ? HostError{422, "网络地址不是支持的图片"}
                                    : HostError{415, "不是支持的图片 (JPEG, PNG, GIF, BMP, PSD, WebP)"});
    }
    // Read now, because commit takes the Ingest away and the reply still needs the size.
    const std::uint64_t size = ingest->size();
    auto stored = m_store.commit(std::move(ingest), *type);
    if (auto* failed = std::get_if<HostError>(&stored))
        return respondError(connection, request, *failed);
    const std::string link = linkTo(std::get<std::string>(stored));
    return respond(connection, request, 200, successJson(link, size, *type), "application/json; charset=utf-8");
}

// Splits the name at its last dot: abc.png is id abc with the type for png. A name without a dot
// or with an unknown extension is a 404 without asking the store.
int Server::serveImage(MHD_Connection* connection, Request& request)
{
    const std::string_view name = std::string_view(request.path).substr(3);
    const std::size_t dot = name.rfind('.');
    const auto type = dot == std::string_view::npos ? std::nullopt : imageTypeOfExtension(name.substr(dot + 1));
    std::optional<StoredImage> image;
    if (type)
        image = m_store.open(name.substr(0, dot), *type);
    if (!image)
        return respondError(connection, request, {404, "没有这张图片"});

    // The id itself serves as the tag, since an image never changes under its id. The quotes are
    // part of it, so "ab" is not found inside "abc" in the search below.
    const std::string etag = "\"" + std::string(name.substr(0, dot)) + "\"";
    const std::vector<std::pair<const char*, std::string>> common{
        {MHD_HTTP_HEADER_ETAG, etag},
        {MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=31536000, immutable"},
        {"Content-Security-Policy", "default-src 'none'"},
        {MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes"},
    };
    if (const char* match = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH)) {
        const std::string_view tags(match);
        // A plain search is enough for a list of tags and for weak ones, as W/"abc" contains
        // "abc".
        if (trimmed(tags) == "*" || tags.find(etag) != std::string_view::npos)
            return respond(connection, request, 304, {}, std::string(type->mediaType).c_str(), common);
    }

    std::uint64_t first = 0;
    std::uint64_t length = image->size;
    int status = 200;
    std::vector<std::pair<const char*, std::string>> headers = common;
    if (const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE)) {
        const ByteRange range = parseByteRange(header, image->size);
        if (range.kind == ByteRange::Kind::Unsatisfiable) {
            headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(image->size));
            return respond(connection, request, 416, {}, "text/plain", headers);
        }
        if (range.kind == ByteRange::Kind::Part) {
            first = range.first;
            // Both ends of a range are included, hence the 1. Bytes 200 to 499 of a 1000 byte
            // image give a length of 300 and the header "bytes 200-499/1000".
            length = range.last - range.first + 1;
            status = 206;
            headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes " + std::to_string(range.first) + "-"
                                                                    + std::to_string(range.last) + "/"
                                                                    + std::to_string(image->size));
        }
    }
    // Sent straight from the file; the response takes the descriptor and closes it.
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(length, image->fd.get(), first);
    if (!response)
        return MHD_NO;
    // Let go only once the response exists. Released earlier, the descriptor would have no owner
    // if creating the response failed; not released at all, it would have two.
    image->fd.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type->mediaType).c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [header, value] : headers)
        MHD_add_response_header(response, header, value.c_str());
    request.status = status;
    // The log counts body bytes, and a HEAD answer has none, although its headers state the full
    // length.
    request.bytes = request.method == MHD_HTTP_METHOD_HEAD ? 0 : length;
    request.responded = true;
    const MHD_Result queued = MHD_queue_response(connection, unsigned(status), response);
    MHD_destroy_response(response);
    return queued;
}

int Server::serveFrontPage(MHD_Connection* connection, Request& request)
{
    std::string page =
        "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Brenvast 图床</title>"
        "</head><body><h1>Brenvast 图床</h1>\n<p>brenvast-host 版本 ";
    page += kHostVersion;
    page += "</p>\n<p>已保存 " + std::to_string(m_store.imageCount()) + " 张图片</p>\n";
    // A client may pass its product code and version as v, and the page then says whether that is
    // the newest. Only an exact match counts, so a later version is also reported as not the
    // newest.
    if (const char* asked = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "v")) {
        const std::string current = std::string(kProductCode) + kHostVersion;
        const std::string_view version(asked);
        if (version == current)
            page +=
                "<p>你的 Brenvast " + htmlEscaped(version.substr(std::strlen(kProductCode))) + " 是最新版本。</p>\n";
        else
            page += "<p>你的版本 " + htmlEscaped(version) + " 不是最新版本; 最新版本是 " + kHostVersion + "。</p>\n";
    }
    page += "</body></html>\n";
    return respond(connection, request, 200, page, "text/html; charset=utf-8",
                   {{"Content-Security-Policy", "default-src 'none'"}});
}

// The "/i/" here must agree with the route in handle, the three characters cut off in serveImage
// and the prefix that finishUpload looks for.
std::string Server::linkTo(const std::string& name) const
{
    return m_publicUrl + "/i/" + name;
}
