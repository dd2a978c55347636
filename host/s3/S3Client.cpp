/*
 * Each request to the store starts in request(), which builds the URL and sets signing, time
 * limits and the shared connection cache on a fresh easy handle. The caller adds its own headers,
 * hands the list over with setHeaders(), sets the method and the body callbacks, and runs it with
 * perform(). That asks the circuit breaker first and reports the outcome back through
 * noteAnswer(); reply() then copies status, headers and failure text out of the handle.
 * checkBucket() goes round the breaker both ways. Multi handles for streamed reads are lent from
 * an idle list under a mutex and come back to it.
 */
#include "s3/S3Client.h"

#include "base/Sha256.h"
#include "s3/S3ClientConnections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace {
// What a commit reads from its file and sends at a time: fewer, larger writes than libcurl's 64 KiB.
constexpr long kSendBuffer = 512 * 1024;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Compares header names in any case. The sizes are compared first because std::equal takes only
// the start of b and would read past a shorter one; the casts are there because tolower is
// undefined for a negative char.
bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The temporary file, read from the start for each attempt of a PUT.
struct Upload {
    // Borrowed: nothing here closes it.
    int fd = -1;
    // The position is kept here and not in the descriptor: pread leaves the descriptor's own
    // offset alone, so a rewind is a plain assignment.
    std::uint64_t offset = 0;

    // Returns 0 at the end of the file, which libcurl takes as the end of the body. A failed read
    // aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which noteAnswer() does not hold against
    // the gateway.
    static size_t read(char* buffer, size_t size, size_t count, void* self)
    {
        auto* upload = static_cast<Upload*>(self);
        const ssize_t got = ::pread(upload->fd, buffer, size * count, off_t(upload->offset));
        if (got < 0)
            return CURL_READFUNC_ABORT;
        upload->offset += std::uint64_t(got);
        return size_t(got);
    }
    // libcurl calls this when it has to send the body again, for instance after a reused
    // connection turned out to be closed. Without it such a request would fail instead of being
    // repeated.
    static int seek(void* self, curl_off_t offset, int origin)
    {
        if (origin != SEEK_SET)
            return CURL_SEEKFUNC_CANTSEEK;
        static_cast<Upload*>(self)->offset = std::uint64_t(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// Claims every byte as taken: a smaller count would end the transfer with CURLE_WRITE_ERROR, and
// with no write function set libcurl would print the body to stdout.
size_t ignoreBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// A body read whole, up to a limit.
struct Capped {
    std::string* text;
    std::size_t limit;
};

size_t appendBody(char* data, size_t size, size_t count, void* body)
{
    // An answer without a length is held to the same limit.
    auto* capped = static_cast<Capped*>(body);
    // A body of exactly the limit passes: with a limit of 100 and 90 bytes held, 10 more are taken
    // and 11 are refused. Returning 0 for them makes libcurl stop with CURLE_WRITE_ERROR, which
    // get() turns into tooLarge.
    if (capped->text->size() + size * count > capped->limit)
        return 0;
    capped->text->append(data, size * count);
    return size * count;
}

// Whether an answer carries the request id that S3 stores put on every answer, errors included.
size_t findRequestId(char* line, size_t size, size_t count, void* found)
{
    const std::string_view text(line, size * count);
    constexpr std::string_view kName = "x-amz-request-id:";
    // Only the line's side is lowered, so kName must stay in lowercase. The flag is set and never
    // cleared, so the caller has to start it at false.
    if (text.size() >= kName.size() && std::equal(kName.begin(), kName.end(), text.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        *static_cast<bool*>(found) = true;
    return size * count;
}
} // namespace

size_t S3Client::Call::onHeader(char* line, size_t size, size_t count, void* self)
{
    // The status line: the headers are in, and a small body may be waiting for their ACK.
    auto* call = static_cast<Call*>(self);
    long port = 0;
    // libcurl passes one header line at a time, not null-terminated, hence the length test before
    // the first five characters are viewed. An interim answer such as 100 Continue has a status
    // line too and is acknowledged as well.
    if (count >= 5 && std::string_view(line, 5) == "HTTP/" && call->connections
        && curl_easy_getinfo(call->easy.get(), CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0)
        call->connections->acknowledge(port);
    return size * count;
}

// An absent header and one with an empty value look the same to the caller.
std::string S3Client::Reply::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return {};
}

void S3Client::Call::addHeader(const std::string& line)
{
    // The append returns the head of the whole list, old lines included, so the old pointer is
    // released before the reset; resetting directly would free the list that is being kept. On
    // failure it returns null and the old list still stands.
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer) {
        headers.release();
        headers.reset(longer);
    }
}

long S3Client::Call::status() const
{
    // Stays 0 when no status line came. A transfer that broke off later still has its status here,
    // such as 200 for a body cut short, which is why callers look at the result as well.
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

S3Client::Reply S3Client::Call::reply() const
{
    Reply reply;
    reply.status = status();
    reply.refused = refused;
    // This says only that the exchange ended well: a 404 or a 503 that came through whole counts
    // as transferred.
    reply.transferred = !refused && result == CURLE_OK;
    if (!reply.transferred)
        reply.failure = failureText(result, error);
    // libcurl reports -1 for an unknown length; it becomes 0 in the reply, the same as for an
    // answer that is really empty.
    curl_off_t length = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    reply.length = length < 0 ? 0 : std::uint64_t(length);
    // Those of the last request, as curl_easy_header reads them: the first of a name is the one that counts.
    for (curl_header* header = nullptr; (header = curl_easy_nextheader(easy.get(), CURLH_HEADER, -1, header));)
        reply.headers.emplace_back(header->name, header->value);
    return reply;
}

S3Client::S3Client(S3Config config)
    : m_config(std::move(config))
    , m_connections(std::make_unique<Connections>())
{}

// Only handles that were given back are freed here. One still lent out points back at this client,
// and a live Call uses the share in m_connections, so both must be gone before the client is.
S3Client::~S3Client()
{
    for (CURLM* multi : m_idleMultis)
        curl_multi_cleanup(multi);
}

S3Client::Multi S3Client::multi() const
{
    {
        // The lock covers the list alone; making a handle, which opens sockets, happens outside
        // it. A popped handle belongs to the returned pointer until its deleter calls giveBack().
        const std::lock_guard lock(m_multisMutex);
        if (!m_idleMultis.empty()) {
            CURLM* multi = m_idleMultis.back();
            m_idleMultis.pop_back();
            return Multi(multi, MultiReturn{this});
        }
    }
    CURLM* multi = curl_multi_init();
    // A unique_ptr holding null does not run its deleter, so giveBack() never sees this one.
    if (!multi)
        return Multi(nullptr, MultiReturn{this});
    // The shared cache keeps this many idle connections; libcurl's default goes by this multi's one transfer.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return Multi(multi, MultiReturn{this});
}

// Keeps the handle while fewer than kKeptMultis are idle: the 64th is stored, one more is freed,
// and that outside the lock.
void S3Client::giveBack(CURLM* multi) const
{
    {
        const std::lock_guard lock(m_multisMutex);
        if (m_idleMultis.size() < kKeptMultis) {
            m_idleMultis.push_back(multi);
            return;
        }
    }
    curl_multi_cleanup(multi);
}

std::string S3Client::sha256Hex(std::string_view data)
{
    return ::sha256Hex(data);
}

std::string S3Client::hexOf(const unsigned char* bytes, std::size_t count)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
        // High half first, so that the byte 0xAF gives "af"; each byte makes two characters.
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 0xF];
    }
    return hex;
}

// The detail must not be null, as its first character is read. An empty buffer means that libcurl
// left no text; perform() writes its own refusal into the same buffer, so that text comes out here
// too.
std::string S3Client::failureText(CURLcode code, const char* detail)
{
    return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// Rounds towards zero: 3 s gives 3000, and anything under 1 ms gives 0, which CURLOPT_TIMEOUT_MS
// takes as no limit at all.
long S3Client::milliseconds(std::chrono::steady_clock::duration time)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
}

// With the bucket "photos", the key "a/b.jpg" and an endpoint on host gw with the path "/base/",
// path style asks gw for "/base/photos/a/b.jpg", and virtual-host style asks photos.gw for
// "/base/a/b.jpg". An empty key leaves the bucket's own path, "/base/photos/" or "/base/".
std::unique_ptr<S3Client::Call> S3Client::request(const std::string& key, const char* payloadSha256,
                                                  const std::string& query) const
{
    auto request = std::make_unique<Call>();
    CURL* easy = request->easy.get();
    if (!easy)
        return nullptr;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, m_config.endpoint.c_str(), 0) != CURLUE_OK)
        return nullptr;
    std::string path = "/" + key;
    if (m_config.virtualHost) {
        char* host = nullptr;
        if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
            return nullptr;
        const std::string bucketHost = m_config.bucket + "." + host;
        curl_free(host);
        curl_url_set(url.get(), CURLUPART_HOST, bucketHost.c_str(), 0);
    } else {
        path = "/" + m_config.bucket + path;
    }
    char* basePath = nullptr;
    curl_url_get(url.get(), CURLUPART_PATH, &basePath, 0);
    std::string full = basePath ? basePath : "";
    curl_free(basePath);
    // The path added next starts with a slash, so the endpoint's trailing ones go first. An
    // endpoint without a path reads back as "/" and becomes empty here; otherwise the result would
    // start with "//".
    while (!full.empty() && full.back() == '/')
        full.pop_back();
    full += path;
    curl_url_set(url.get(), CURLUPART_PATH, full.c_str(), 0);
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return nullptr;
    // The query as it was given: the URL API would write its escapes in lowercase, which the gateway, signing them in
    // capitals, then finds a wrong signature.
    const std::string whole = query.empty() ? std::string(text) : std::string(text) + "?" + query;
    curl_free(text);
    // libcurl copies string options such as this one, so the local strings may go when this method
    // returns. It does not copy the header list, the error buffer or the callback data: those
    // point into the Call, which must stay at its address until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_URL, whole.c_str());

    // Region and service are spelled out because libcurl would otherwise try to take them from the
    // host name, which a gateway's own name need not contain.
    const std::string signing = "aws:amz:" + m_config.region + ":s3";
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, signing.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, m_config.accessKey.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, m_config.secretKey.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, m_connections->share());
    // Keeps libcurl from using signals for its time-outs, which is needed when several threads run
    // transfers.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(kConnectTimeout));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(kStallTime.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(kCallDeadline));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->error);
    m_connections->track(easy);
    request->connections = m_connections.get();
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Call::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
    // libcurl signs the headers it is given; the payload hash must be one of them.
    request->addHeader(std::string("x-amz-content-sha256: ") + payloadSha256);
    if (!m_config.sessionToken.empty())
        request->addHeader("x-amz-security-token: " + m_config.sessionToken);
    return request;
}

// A refused call never reaches libcurl: its status stays 0 and its result CURLE_OK, so only the
// refused flag tells it from a success. A probe does not ask the breaker, but its outcome is still
// noted, which is how a probe can close it.
bool S3Client::perform(Call& call, Gate gate) const
{
    if (gate == Gate::Breaker && !m_breaker.allow()) {
        call.refused = true;
        std::snprintf(call.error, sizeof call.error, "the S3 store is not answering");
        return false;
    }
    call.result = curl_easy_perform(call.easy.get());
    noteAnswer(call.result, call.status());
    return call.result == CURLE_OK;
}

void S3Client::noteAnswer(int result, long status) const
{
    // Failures of this side (a body past its cap, a temporary file that cannot be read) say nothing of the gateway.
    const bool ours = result == CURLE_WRITE_ERROR || result == CURLE_READ_ERROR || result == CURLE_ABORTED_BY_CALLBACK
                      || result == CURLE_OUT_OF_MEMORY || result == CURLE_FILESIZE_EXCEEDED;
    // A 503 counts as a failure and a 404 as an answer. With status 0, a refused connection counts
    // as a failure, while an unreadable temporary file counts as neither. A 200 whose body then
    // stalls still counts as an answer, since the status came.
    if (status >= 500 || (status == 0 && !ours)) {
        if (m_breaker.failed() == CircuitBreaker::Turn::Opened)
            std::fprintf(stderr, "brenvast-host: the S3 store does not answer (%s); requests get 503 until it does\n",
                         status ? ("HTTP " + std::to_string(status)).c_str() : curl_easy_strerror(CURLcode(result)));
    } else if (status > 0 && m_breaker.succeeded() == CircuitBreaker::Turn::Closed) {
        std::fprintf(stderr, "brenvast-host: the S3 store answers again\n");
    }
}

std::optional<S3Client::Reply> S3Client::checkBucket(bool* fromS3) const
{
    auto check = request({}, kEmptySha256);
    if (!check)
        return std::nullopt;
    check->setHeaders();
    CURL* easy = check->easy.get();
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); // HEAD on the bucket
    // Replaces the header function that request() set. Function and data must change together, as
    // each function casts the pointer to its own type: a Call there, a bool here.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &findRequestId);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, fromS3);
    // Not through the breaker: this is the first word with the gateway, and its answer is the store's or none.
    check->result = curl_easy_perform(easy);
    return check->reply();
}

// When no request can be made, the reply is the default one: status 0, not refused, and no failure
// text.
S3Client::Reply S3Client::withoutBody(const char* method, const std::string& key, Gate gate) const
{
    auto call = request(key, kEmptySha256);
    if (!call)
        return {};
    call->setHeaders();
    CURL* easy = call->easy.get();
    // A look that takes this long already says that the gateway is in trouble.
    if (gate == Gate::Probe)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(kStallTime));
    // HEAD needs NOBODY: sent merely as a custom method name, it would leave libcurl waiting for
    // the body that the Content-Length announces.
    if (std::string_view(method) == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    const bool answered = perform(*call, gate);
    Reply reply = call->reply();
    // A status may have come before the transfer broke. It is cleared after reply() has filled it
    // in, so that a caller can go by the status alone.
    if (!answered)
        reply.status = 0;
    return reply;
}

S3Client::Reply S3Client::head(const std::string& key, Gate gate) const
{
    return withoutBody("HEAD", key, gate);
}

S3Client::Reply S3Client::remove(const std::string& key, Gate gate) const
{
    return withoutBody("DELETE", key, gate);
}

S3Client::Reply S3Client::get(const std::string& key, const std::string& ifNoneMatch, std::size_t maxBytes, Gate gate,
                              const std::string& query) const
{
    auto call = request(key, kEmptySha256, query);
    if (!call)
        return {};
    if (!ifNoneMatch.empty())
        call->addHeader("If-None-Match: " + ifNoneMatch);
    call->setHeaders();
    CURL* easy = call->easy.get();
    std::string body;
    Capped capped{&body, maxBytes};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &capped);
    // One past the limit is refused from its length, before its body comes.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBytes));
    if (gate == Gate::Probe)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(kStallTime));
    const bool answered = perform(*call, gate);
    Reply reply = call->reply();
    // A write error is appendBody's limit: it refuses nothing else.
    reply.tooLarge = call->result == CURLE_FILESIZE_EXCEEDED || call->result == CURLE_WRITE_ERROR;
    // A body over the limit keeps its status, so the caller sees, say, 200 with tooLarge. With a
    // limit of 1000, a Content-Length of 5000 ends in CURLE_FILESIZE_EXCEEDED, and a body without
    // a length ends in appendBody's write error.
    if (!answered && !reply.tooLarge)
        reply.status = 0;
    // May be incomplete: after a failure or tooLarge it holds the pieces taken until then.
    reply.body = std::move(body);
    return reply;
}

S3Client::Reply S3Client::put(const std::string& key, std::string_view body,
                              const std::vector<std::string>& headerLines, Gate gate) const
{
    // The hash is signed with the request, so it must be taken from the very bytes sent below.
    const std::string sha256 = sha256Hex(body);
    auto call = request(key, sha256.c_str());
    if (!call)
        return {};
    for (const std::string& line : headerLines)
        call->addHeader(line);
    call->setHeaders();
    CURL* easy = call->easy.get();
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl keeps this pointer and does not copy the bytes; the view has to stay valid until
    // perform() returns. The size is given apart because a view need not end in a zero byte and
    // may contain some.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    const bool answered = perform(*call, gate);
    Reply reply = call->reply();
    if (!answered)
        reply.status = 0;
    return reply;
}

// The caller supplies the hash, which must be that of the bytes sent from the descriptor. The
// descriptor stays the caller's and must be open until this returns.
std::optional<S3Client::Reply> S3Client::upload(const std::string& key, const std::string& payloadSha256,
                                                const std::vector<std::string>& headerLines, int fd, std::uint64_t size,
                                                std::chrono::milliseconds timeout) const
{
    auto put = request(key, payloadSha256.c_str());
    if (!put)
        return std::nullopt;
    for (const std::string& line : headerLines)
        put->addHeader(line);
    put->setHeaders();
    Upload upload{fd, 0};
    CURL* easy = put->easy.get();
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // A length, not chunks: S3 wants to know the size of what it is sent.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Upload::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Upload::seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    // Replaces the kCallDeadline that request() set, which a large file could outlast; the stall
    // limit still holds. At least 1 ms, because 0 would mean no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, long(timeout.count())));
    // Runs with the default gate, so an open breaker refuses the upload before a byte of the file
    // is read; the reply then has refused set.
    const bool answered = perform(*put);
    Reply reply = put->reply();
    if (!answered)
        reply.status = 0;
    return reply;
}
