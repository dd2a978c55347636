#include "S3Store.h"

#include "BlockList.h"
#include "FileIngest.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {
// What a request without a body signs as its payload: the SHA-256 of nothing. libcurl 7.88 sends no
// x-amz-content-sha256 of its own, and the gateway would otherwise assume another value than libcurl signed.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Beside the images' other data in the host's folder, as the local store keeps them.
constexpr const char* kIncoming = ".incoming";
constexpr const char* kCacheControl = "Cache-Control: public, max-age=31536000, immutable";
constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;
constexpr long kHttpPartial = 206;
constexpr long kHttpNotModified = 304;
constexpr long kHttpForbidden = 403;
constexpr long kHttpNotFound = 404;
constexpr long kHttpPreconditionFailed = 412;
// How long a reader waits for the gateway in one poll.
constexpr int kPollMs = 1000;
// Bytes a reader holds at most, and libcurl's receive buffer: a few pieces of what the server asks for at a time.
constexpr std::size_t kMaxBuffered = 128 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;
// What a commit reads from its file and sends at a time: fewer, larger writes than libcurl's 64 KiB.
constexpr long kSendBuffer = 512 * 1024;
// Idle connections to the store kept for reuse.
constexpr long kKeptConnections = 64;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

HostError unavailable()
{
    return {503, "图片存储暂时不可用，请稍后再试"};
}

std::string failureText(CURLcode code, const char* detail)
{
    return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

long milliseconds(std::chrono::steady_clock::duration time)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
}

// A header of an answer, or nothing.
std::string headerOf(CURL* easy, const char* name)
{
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header)
        return header->value;
    return {};
}

// The id that a whole SHA-256 in hex gives: its first 16 bytes in unpadded base64url.
std::string idOfSha256Hex(std::string_view hex)
{
    constexpr std::size_t kIdBytes = 16;
    if (hex.size() != 64)
        return {};
    unsigned char bytes[kIdBytes];
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        const auto nibble = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return {};
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    std::string text(4 * ((kIdBytes + 2) / 3) + 1, '\0');
    text.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, int(kIdBytes))));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

// What an object says of itself, against what its name promises: the checksum and size kept with it when it was
// stored, and the length it has. An object changed behind the host's back, cut short, or stored without them breaks
// the promise. Empty when it holds; else what is wrong, for the log.
std::string brokenPromise(std::string_view id, CURL* answer, std::uint64_t length)
{
    const std::string sha256 = headerOf(answer, S3Store::kChecksumHeader);
    const std::string size = headerOf(answer, S3Store::kSizeHeader);
    if (sha256.empty() || size.empty())
        return "no checksum and size are kept with it";
    if (idOfSha256Hex(sha256) != id)
        return "its checksum is not its name's";
    if (size != std::to_string(length))
        return "it holds " + std::to_string(length) + " bytes of " + size;
    return {};
}
} // namespace

// One connection cache for all of the store's requests on all threads, so that requests to the gateway reuse open
// connections instead of opening one each.
class S3Store::Connections {
public:
    Connections()
        : m_share(curl_share_init())
    {
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Connections() { curl_share_cleanup(m_share); }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    CURLSH* share() const { return m_share; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Connections*>(self)->m_locks.at(std::size_t(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Connections*>(self)->m_locks.at(std::size_t(data)).unlock();
    }

    CURLSH* m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};

struct S3Store::Request {
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    char error[CURL_ERROR_SIZE] = {};
    CURLcode result = CURLE_OK;
    // Not sent: the gateway is known to be down.
    bool refused = false;

    void addHeader(const std::string& line)
    {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer) {
            headers.release();
            headers.reset(longer);
        }
    }
    // Hands the header list to libcurl; call after the last addHeader.
    void setHeaders() { curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()); }
    long status() const
    {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

std::unique_ptr<S3Store::Request> S3Store::request(const std::string& objectName, const char* payloadSha256) const
{
    return requestKey(objectName.empty() ? std::string() : m_config.prefix + objectName, payloadSha256);
}

std::unique_ptr<S3Store::Request> S3Store::requestKey(const std::string& key, const char* payloadSha256) const
{
    auto request = std::make_unique<Request>();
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
    while (!full.empty() && full.back() == '/')
        full.pop_back();
    full += path;
    curl_url_set(url.get(), CURLUPART_PATH, full.c_str(), 0);
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return nullptr;
    curl_easy_setopt(easy, CURLOPT_URL, text);
    curl_free(text);

    const std::string signing = "aws:amz:" + m_config.region + ":s3";
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, signing.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, m_config.accessKey.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, m_config.secretKey.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, m_connections->share());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(kConnectTimeout));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(kStallTime.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(kCallDeadline));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->error);
    // libcurl signs the headers it is given; the payload hash must be one of them.
    request->addHeader(std::string("x-amz-content-sha256: ") + payloadSha256);
    if (!m_config.sessionToken.empty())
        request->addHeader("x-amz-security-token: " + m_config.sessionToken);
    return request;
}

namespace {
// Streams one object from the gateway with a bounded buffer: the transfer is paused whenever kMaxBuffered bytes wait
// to be taken, so that memory per reader stays that small whatever the image's size.
class S3ObjectReader : public ImageStream {
public:
    using Start = std::function<std::unique_ptr<S3Store::Request>()>;
    // Told how a start went: libcurl's result and the status, 0 when no answer came in time.
    using Report = std::function<void(CURLcode, long)>;

    S3ObjectReader(Start start, Report report)
        : m_start(std::move(start))
        , m_report(std::move(report))
    {}
    ~S3ObjectReader() override { stop(); }

    // Starts a GET from the offset and waits for the first bytes: the answer's status, 0 if none came.
    long begin(std::uint64_t offset)
    {
        stop();
        m_request = m_start();
        m_multi.reset(curl_multi_init());
        if (!m_request || !m_multi)
            return 0;
        CURL* easy = m_request->easy.get();
        // Only the bytes that will be sent: a range asks the gateway for no more.
        m_ranged = offset > 0 || m_end > 0;
        if (m_ranged) {
            const std::string range = std::to_string(offset) + "-" + (m_end > 0 ? std::to_string(m_end - 1) : "");
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        }
        m_request->setHeaders();
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        // A slow client may take minutes over a large image: only the first bytes and stalls are bounded.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // The shared cache keeps this many idle connections; libcurl's default goes by this multi's one transfer.
        curl_multi_setopt(m_multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
        curl_multi_add_handle(m_multi.get(), easy);
        m_next = offset;
        m_piece.clear();
        m_taken = 0;
        m_paused = m_done = false;
        m_result = CURLE_OK;
        const bool answered = pump();
        const long status = m_request->status();
        m_report(answered || m_done ? m_result : CURLE_OPERATION_TIMEDOUT, status);
        return answered || status >= 400 ? status : 0;
    }

    CURL* answer() const { return m_request->easy.get(); }

    std::uint64_t length() const
    {
        curl_off_t length = -1;
        curl_easy_getinfo(m_request->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length < 0 ? 0 : std::uint64_t(length);
    }

    // Reads from now on end before this byte, of an image of that size.
    void limit(std::uint64_t end, std::uint64_t size) { m_end = end < size ? end : 0; }
    void limit(std::uint64_t end) override { limit(end, m_size); }
    // Nothing is asked for until the first read, for an image of this size.
    void startLater(std::uint64_t size)
    {
        m_size = size;
        m_next = std::uint64_t(-1);
    }

    long read(std::uint64_t offset, char* buffer, std::size_t size) override
    {
        if (offset != m_next) {
            const long status = begin(offset);
            if (status != (m_ranged ? kHttpPartial : kHttpOk))
                return -1;
        }
        if (m_taken == m_piece.size() && !pump())
            return -1;
        if (m_taken == m_piece.size())
            return 0; // the end
        const std::size_t count = std::min(size, m_piece.size() - m_taken);
        std::memcpy(buffer, m_piece.data() + m_taken, count);
        m_taken += count;
        m_next += count;
        return long(count);
    }

private:
    static size_t onBody(char* data, size_t, size_t count, void* self)
    {
        auto* reader = static_cast<S3ObjectReader*>(self);
        std::string& piece = reader->m_piece;
        if (piece.size() - reader->m_taken + count > kMaxBuffered) {
            reader->m_paused = true;
            return CURL_WRITEFUNC_PAUSE; // libcurl keeps it and offers it again once resumed
        }
        piece.erase(0, reader->m_taken);
        reader->m_taken = 0;
        piece.append(data, count);
        return count;
    }

    // Drives the transfer until a new piece is there or it ended. False when it failed, or the gateway sent nothing for
    // as long as a whole request may take.
    bool pump()
    {
        const auto deadline = std::chrono::steady_clock::now() + S3Store::kCallDeadline;
        if (m_paused) {
            m_paused = false;
            curl_easy_pause(m_request->easy.get(), CURLPAUSE_CONT); // may hand over the kept piece right here
        }
        while (m_taken == m_piece.size() && !m_done) {
            int running = 0;
            if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK)
                return false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) {
                    m_done = true;
                    m_result = message->data.result;
                }
            }
            if (m_taken < m_piece.size() || m_done)
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            curl_multi_poll(m_multi.get(), nullptr, 0, kPollMs, nullptr);
        }
        if (m_done && m_result != CURLE_OK && m_request->status() < 400) {
            std::fprintf(stderr, "brenvast-host: reading from the S3 store failed: %s\n",
                         failureText(m_result, m_request->error).c_str());
            return false;
        }
        return !(m_done && m_result != CURLE_OK);
    }

    void stop()
    {
        if (m_multi && m_request)
            curl_multi_remove_handle(m_multi.get(), m_request->easy.get());
        m_request.reset();
        m_multi.reset();
    }

    Start m_start;
    Report m_report;
    std::unique_ptr<S3Store::Request> m_request;
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::string m_piece;
    std::size_t m_taken = 0;
    std::uint64_t m_next = 0;
    std::uint64_t m_size = 0;
    std::uint64_t m_end = 0; // 0: to the end
    bool m_ranged = false;
    bool m_paused = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
};

// The temporary file, read from the start for each attempt of a PUT.
struct Upload {
    int fd = -1;
    std::uint64_t offset = 0;

    static size_t read(char* buffer, size_t size, size_t count, void* self)
    {
        auto* upload = static_cast<Upload*>(self);
        const ssize_t got = ::pread(upload->fd, buffer, size * count, off_t(upload->offset));
        if (got < 0)
            return CURL_READFUNC_ABORT;
        upload->offset += std::uint64_t(got);
        return size_t(got);
    }
    static int seek(void* self, curl_off_t offset, int origin)
    {
        if (origin != SEEK_SET)
            return CURL_SEEKFUNC_CANTSEEK;
        static_cast<Upload*>(self)->offset = std::uint64_t(offset);
        return CURL_SEEKFUNC_OK;
    }
};

size_t ignoreBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

size_t appendBody(char* data, size_t size, size_t count, void* body)
{
    // An answer without a length is held to the same limit.
    auto* text = static_cast<std::string*>(body);
    if (text->size() + size * count > S3Store::kMaxBlockListBytes)
        return 0;
    text->append(data, size * count);
    return size * count;
}

std::string sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

// Whether an answer carries the request id that S3 stores put on every answer, errors included.
size_t findRequestId(char* line, size_t size, size_t count, void* found)
{
    const std::string_view text(line, size * count);
    constexpr std::string_view kName = "x-amz-request-id:";
    if (text.size() >= kName.size() && std::equal(kName.begin(), kName.end(), text.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        *static_cast<bool*>(found) = true;
    return size * count;
}
} // namespace

namespace {
// Ids taken down, kept small: a sorted array of fixed-size ids costs their 22 bytes each, where a set of strings
// costs several times that.
class BlockedIds {
public:
    using Id = std::array<char, kIdLength>;

    bool contains(std::string_view id) const
    {
        if (id.size() != kIdLength)
            return false;
        Id key;
        std::copy(id.begin(), id.end(), key.begin());
        return std::binary_search(m_ids.begin(), m_ids.end(), key);
    }
    std::size_t size() const { return m_ids.size(); }

    // Adds ids in any order; call sorted() once they are all in.
    void add(std::string_view id)
    {
        Id key;
        std::copy(id.begin(), id.end(), key.begin());
        m_ids.push_back(key);
    }
    void add(const BlockedIds& other) { m_ids.insert(m_ids.end(), other.m_ids.begin(), other.m_ids.end()); }
    BlockedIds& sorted()
    {
        std::sort(m_ids.begin(), m_ids.end());
        m_ids.erase(std::unique(m_ids.begin(), m_ids.end()), m_ids.end());
        m_ids.shrink_to_fit();
        return *this;
    }

private:
    std::vector<Id> m_ids;
};

// A list's text read: its ids, and the lines that hold something else.
struct ReadList {
    BlockedIds ids;
    std::size_t strayLines = 0;
    std::size_t firstStray = 0;
};

ReadList readList(std::string_view text)
{
    ReadList read;
    BlockList::parse(text, [&](std::string_view line, std::size_t number) {
        if (isImageId(line)) {
            read.ids.add(line);
        } else if (read.strayLines++ == 0) {
            read.firstStray = number;
        }
    });
    read.ids.sorted();
    return read;
}
} // namespace

// The ids taken down, as one object that every host on the bucket reads. A thread of its own reads it again every
// second, with a conditional GET that is mostly answered 304, so that requests only ever look at the last list read
// and never wait on the gateway. A list that cannot be trusted (lines that are not ids, past its limit, or gone once
// it was there) is a fault: the ids known stay blocked, it is logged, and uploads are refused until it is mended.
// `remove` appends to it with a conditional write, so that removals at the same moment all land.
class S3Store::SharedBlockList {
public:
    static constexpr std::chrono::seconds kRecheck{1};
    // A write that lost to another one is tried again from a fresh read, this many times, a random pause of up to
    // kWriteSpreadMs times the attempt's number after each.
    static constexpr int kWriteAttempts = 8;
    static constexpr int kWriteSpreadMs = 50;

    // Beside the images rather than among them ("i/" gives "i.blocked"): listing or serving the images never meets it.
    explicit SharedBlockList(const S3Store& store)
        : m_store(store)
        , m_key(keyBeside(store.m_config.prefix))
        , m_ids(std::make_shared<const BlockedIds>())
    {}
    ~SharedBlockList()
    {
        {
            std::lock_guard lock(m_stopMutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    SharedBlockList(const SharedBlockList&) = delete;
    SharedBlockList& operator=(const SharedBlockList&) = delete;

    // Reads the list once, then keeps it fresh in the background.
    void start()
    {
        look();
        m_thread = std::thread([this] { run(); });
    }

    bool contains(std::string_view id) const { return snapshot()->contains(id); }

    // Why the list cannot be trusted now, if it cannot.
    std::optional<std::string> fault() const
    {
        std::lock_guard lock(m_mutex);
        return m_fault.empty() ? std::nullopt : std::optional(m_fault);
    }

    // Whether the bucket was there at the last look, at most a second ago.
    bool bucketThere() const { return m_bucketThere; }

    // Appends the id to the list as it is, comments and all, with a write that only succeeds if nobody wrote it since
    // it was read; a write that lost is tried again from a fresh read.
    void add(std::string_view id)
    {
        bool quoted = false;
        std::string lastTag;
        for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
            std::string text;
            std::string tag;
            bool tooLarge = false;
            const long status = m_store.getObject(m_key, {}, &text, &tag, true, &tooLarge);
            if (status == kHttpOk && tooLarge)
                throw std::runtime_error("the block list is larger than its limit of "
                                         + std::to_string(kMaxBlockListBytes) + " bytes");
            if (status != kHttpOk && status != kHttpNotFound)
                throw std::runtime_error("cannot read the block list from the S3 store (HTTP " + std::to_string(status)
                                         + ")");
            if (status == kHttpNotFound)
                text.clear();
            const ReadList read = readList(text);
            if (read.strayLines > 0)
                std::fprintf(stderr,
                             "brenvast-host: the block list has %zu lines that are not ids (the first is line "
                             "%zu); hosts refuse uploads until they are mended\n",
                             read.strayLines, read.firstStray);
            if (read.ids.contains(id))
                return known(id);
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            text += std::string(id) + "\n";
            if (text.size() > kMaxBlockListBytes)
                throw std::runtime_error("the block list is full: it may not pass " + std::to_string(kMaxBlockListBytes)
                                         + " bytes");
            // The gateway may want the ETag bare (Ceph RGW does) or quoted; one that is refused twice though the list
            // has not changed is tried the other way.
            if (!lastTag.empty() && tag == lastTag)
                quoted = !quoted;
            lastTag = tag;
            std::string bare = tag;
            if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
                bare = bare.substr(1, bare.size() - 2);
            const std::string condition =
                status == kHttpNotFound ? "If-None-Match: *" : "If-Match: " + (quoted ? tag : bare);
            const long written = m_store.putObject(m_key, text, condition);
            if (written == kHttpOk)
                return known(id);
            // 412: another removal wrote first. Ceph RGW may also answer a write racing another one with 500.
            if (written != kHttpPreconditionFailed && written < 500)
                throw std::runtime_error("cannot write the block list to the S3 store (HTTP " + std::to_string(written)
                                         + ")");
            // Apart, so that the writers that raced do not meet again.
            std::uniform_int_distribution<int> spread(0, kWriteSpreadMs * attempt);
            std::this_thread::sleep_for(std::chrono::milliseconds(spread(m_random)));
        }
        throw std::runtime_error("the block list kept changing while it was written; try again");
    }

private:
    // Blocked here at once, before the next look at the list.
    void known(std::string_view id)
    {
        auto ids = std::make_shared<BlockedIds>(*snapshot());
        ids->add(id);
        publish(std::make_shared<const BlockedIds>(std::move(ids->sorted())));
    }

    // The bucket, then the list: each look also tells whether the gateway answers.
    void look()
    {
        const long status = m_store.statusOf("HEAD", {}, true);
        m_bucketThere = status == kHttpOk;
        if (status != 0)
            refresh();
    }

    void run()
    {
        std::unique_lock lock(m_stopMutex);
        while (!m_wake.wait_for(lock, kRecheck, [this] { return m_stopping; })) {
            lock.unlock();
            look();
            lock.lock();
        }
    }

    std::shared_ptr<const BlockedIds> snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_ids;
    }

    // Only this list's thread comes here, never a request.
    void refresh()
    {
        std::string body;
        std::string tag;
        bool tooLarge = false;
        const long status = m_store.getObject(m_key, m_etag, &body, &tag, true, &tooLarge);
        if (status == kHttpNotModified)
            return;
        if (status == kHttpNotFound) {
            m_etag.clear();
            if (m_seen)
                setFault("the block list " + m_key + " is gone from the bucket; the " + std::to_string(size())
                         + " ids known stay blocked (write an empty list to clear them)");
            return;
        }
        if (status != kHttpOk)
            return; // no answer: the breaker and the health check tell of that
        m_etag = tag;
        m_seen = true;
        if (tooLarge) {
            setFault("the block list " + m_key + " is larger than its limit of " + std::to_string(kMaxBlockListBytes)
                     + " bytes; the " + std::to_string(size()) + " ids known before stay blocked");
            return;
        }
        ReadList read = readList(body);
        if (read.strayLines > 0) {
            // What can be read still counts, with what was known before.
            read.ids.add(*snapshot());
            publish(std::make_shared<const BlockedIds>(std::move(read.ids.sorted())));
            setFault("the block list " + m_key + " has " + std::to_string(read.strayLines)
                     + " lines that are not ids (the first is line " + std::to_string(read.firstStray)
                     + "); the ids known stay blocked");
            return;
        }
        publish(std::make_shared<const BlockedIds>(std::move(read.ids)));
        setFault({});
    }

    std::size_t size() const { return snapshot()->size(); }

    void publish(std::shared_ptr<const BlockedIds> ids)
    {
        std::lock_guard lock(m_mutex);
        m_ids = std::move(ids);
    }

    // Logs a fault when it starts or changes, and its end.
    void setFault(std::string fault)
    {
        std::lock_guard lock(m_mutex);
        if (fault == m_fault)
            return;
        if (!fault.empty())
            std::fprintf(stderr, "brenvast-host: %s; uploads get 503 until it is mended\n", fault.c_str());
        else
            std::fprintf(stderr, "brenvast-host: the block list %s reads well again\n", m_key.c_str());
        m_fault = std::move(fault);
    }

    static std::string keyBeside(std::string prefix)
    {
        if (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        return prefix + ".blocked";
    }

    const S3Store& m_store;
    const std::string m_key;
    // The last list read, swapped whole, and its fault; requests hold this lock only to copy them.
    mutable std::mutex m_mutex;
    std::shared_ptr<const BlockedIds> m_ids;
    std::string m_fault;
    // The list thread's own.
    std::string m_etag;
    bool m_seen = false;
    std::atomic<bool> m_bucketThere{false};
    std::mutex m_stopMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    std::minstd_rand m_random{std::random_device{}()};
};

S3Store::S3Store(S3Config config, const fs::path& dataFolder)
    : m_config(std::move(config))
    , m_temp(dataFolder / kIncoming)
    , m_connections(std::make_unique<Connections>())
    , m_blocked(std::make_unique<SharedBlockList>(*this))
{}

bool S3Store::perform(Request& call, bool probe) const
{
    if (!probe && !m_breaker.allow()) {
        call.refused = true;
        std::snprintf(call.error, sizeof call.error, "the S3 store is not answering");
        return false;
    }
    call.result = curl_easy_perform(call.easy.get());
    noteAnswer(call.result, call.status());
    return call.result == CURLE_OK;
}

void S3Store::noteAnswer(int result, long status) const
{
    // Failures of this side (a body past its cap, a temporary file that cannot be read) say nothing of the gateway.
    const bool ours = result == CURLE_WRITE_ERROR || result == CURLE_READ_ERROR || result == CURLE_ABORTED_BY_CALLBACK
                      || result == CURLE_OUT_OF_MEMORY || result == CURLE_FILESIZE_EXCEEDED;
    if (status >= 500 || (status == 0 && !ours)) {
        if (m_breaker.failed() == CircuitBreaker::Turn::Opened)
            std::fprintf(stderr, "brenvast-host: the S3 store does not answer (%s); requests get 503 until it does\n",
                         status ? ("HTTP " + std::to_string(status)).c_str() : curl_easy_strerror(CURLcode(result)));
    } else if (status > 0 && m_breaker.succeeded() == CircuitBreaker::Turn::Closed) {
        std::fprintf(stderr, "brenvast-host: the S3 store answers again\n");
    }
}

long S3Store::getObject(const std::string& key, const std::string& ifNoneMatch, std::string* body, std::string* etag,
                        bool probe, bool* tooLarge) const
{
    auto call = requestKey(key, kEmptySha256);
    if (!call)
        return 0;
    if (!ifNoneMatch.empty())
        call->addHeader("If-None-Match: " + ifNoneMatch);
    call->setHeaders();
    CURL* easy = call->easy.get();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
    // One past the limit is refused from its length, before its body comes.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kMaxBlockListBytes));
    if (probe)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(kStallTime));
    const bool answered = perform(*call, probe);
    // A write error is appendBody's limit: it refuses nothing else.
    const bool over = call->result == CURLE_FILESIZE_EXCEEDED || call->result == CURLE_WRITE_ERROR;
    if (tooLarge)
        *tooLarge = over;
    if (!answered && !over)
        return 0;
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header)
        *etag = header->value;
    return call->status();
}

long S3Store::putObject(const std::string& key, const std::string& body, const std::string& condition) const
{
    const std::string sha256 = sha256Hex(body);
    auto call = requestKey(key, sha256.c_str());
    if (!call)
        return 0;
    if (!condition.empty())
        call->addHeader(condition);
    call->addHeader("Content-Type: text/plain; charset=utf-8");
    call->addHeader("Cache-Control: no-store");
    call->setHeaders();
    CURL* easy = call->easy.get();
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    // Only `remove` writes the list, and it tries again by itself: a refusal of the breaker would only stop it.
    return perform(*call, true) ? call->status() : 0;
}

S3Store::~S3Store() = default;

std::variant<std::unique_ptr<S3Store>, std::string> S3Store::connect(S3Config config, const fs::path& dataFolder)
{
    const fs::path tempFolder = dataFolder / kIncoming;
    std::error_code error;
    fs::create_directories(tempFolder, error);
    if (error)
        return "cannot use the temporary folder " + tempFolder.string() + ": " + error.message();
    // Whatever this program was receiving when its last run ended was never stored; it goes now.
    for (fs::directory_iterator it(tempFolder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(FileIngest::kTempPrefix, 0) == 0)
            fs::remove(it->path(), error);

    const std::string where = "bucket " + config.bucket + " at " + config.endpoint;
    std::unique_ptr<S3Store> store(new S3Store(std::move(config), dataFolder));
    auto check = store->request({}, kEmptySha256);
    if (!check)
        return "the S3 endpoint " + store->m_config.endpoint + " is not a usable URL";
    bool fromS3 = false;
    check->setHeaders();
    CURL* easy = check->easy.get();
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); // HEAD on the bucket
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &findRequestId);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fromS3);
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK)
        return "cannot reach the S3 endpoint " + store->m_config.endpoint + ": " + failureText(result, check->error);
    const long status = check->status();
    if (!fromS3)
        return "the S3 endpoint " + store->m_config.endpoint + " does not answer as an S3 store (HTTP "
               + std::to_string(status) + ")";
    if (status == kHttpNotFound)
        return "the S3 bucket " + store->m_config.bucket + " does not exist at " + store->m_config.endpoint;
    if (status == kHttpForbidden)
        return "the S3 keys are refused for the " + where + " (wrong access key or secret, or no access to it)";
    if (status != kHttpOk)
        return "the " + where + " answered HTTP " + std::to_string(status) + " (check the region and the addressing)";
    store->m_blocked->start();
    return store;
}

std::unique_ptr<Ingest> S3Store::begin()
{
    return std::make_unique<FileIngest>(m_temp);
}

std::variant<std::string, HostError> S3Store::commit(std::unique_ptr<Ingest> ingest, const ImageType& type)
{
    auto* file = static_cast<FileIngest*>(ingest.get());
    const std::string id = file->id(); // ends the hashing
    if (const auto failed = file->error())
        return *failed;
    const std::string name = id + "." + std::string(type.extension);
    const std::string sha256 = file->sha256Hex();
    // Any upload might be of an image taken down, while the list of them cannot be trusted.
    if (m_blocked->fault())
        return HostError{503, kBlockListUnreadable};

    const auto deadline =
        std::chrono::steady_clock::now() + kCallDeadline + std::chrono::seconds(file->size() / kCommitBytesPerSecond);
    auto pause = std::chrono::milliseconds(kFirstRetryPause);
    bool replace = false;
    for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
        auto put = request(name, sha256.c_str());
        if (!put)
            return HostError{500, "无法建立存储请求"};
        put->addHeader("Content-Type: " + std::string(type.mediaType));
        put->addHeader(kCacheControl);
        // Kept with the object, so that a change behind the host's back is found when it is served or stored again.
        put->addHeader(std::string(kChecksumHeader) + ": " + sha256);
        put->addHeader(std::string(kSizeHeader) + ": " + std::to_string(file->size()));
        // Only creates, unless what is stored under the name was found changed: then this replaces it.
        if (!replace)
            put->addHeader("If-None-Match: *");
        put->setHeaders();
        Upload upload{file->fd(), 0};
        CURL* easy = put->easy.get();
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // A length, not chunks: S3 wants to know the size of what it is sent.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(file->size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Upload::read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Upload::seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &upload);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         std::max(1L, milliseconds(deadline - std::chrono::steady_clock::now())));
        perform(*put);
        if (put->refused)
            break; // the gateway is known to be down: the client hears so now
        const CURLcode result = put->result;
        const long status = put->status();
        if (result == CURLE_OK && status == kHttpOk)
            return name;
        if (result == CURLE_OK && status == kHttpPreconditionFailed) {
            // The name is taken: by these very bytes, unless what is stored was changed since.
            std::string wrong;
            const long there = checkStored(name, id, &wrong);
            if (there == kHttpOk && wrong.empty())
                return name;
            if (there == kHttpOk || there == kHttpNotFound) {
                std::fprintf(stderr, "brenvast-host: the stored %s differs from its name (%s); replacing it\n",
                             name.c_str(), there == kHttpOk ? wrong.c_str() : "it went meanwhile");
                replace = true;
                continue;
            }
        }
        std::fprintf(stderr, "brenvast-host: storing %s in the S3 store failed (attempt %d of %d): %s\n", name.c_str(),
                     attempt, kCommitAttempts,
                     result != CURLE_OK ? failureText(result, put->error).c_str()
                                        : ("HTTP " + std::to_string(status)).c_str());
        const bool lasting = result == CURLE_OK && status >= 400 && status < 500 && status != 408 && status != 429
                             && status != 400; // 400 may be a body damaged on the way: worth another go
        if (lasting || attempt == kCommitAttempts || std::chrono::steady_clock::now() + pause >= deadline)
            break;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    return unavailable(); // the temporary file goes with the ingest
}

std::optional<StoredImage> S3Store::open(std::string_view id, const ImageType& type,
                                         std::optional<HostError>* failure) const
{
    if (!isImageId(id))
        return std::nullopt;
    const std::string name = std::string(id) + "." + std::string(type.extension);
    if (!m_breaker.allow()) {
        if (failure)
            *failure = unavailable();
        return std::nullopt;
    }
    auto reader =
        std::make_unique<S3ObjectReader>([this, name] { return request(name, kEmptySha256); },
                                         [this](CURLcode result, long status) { noteAnswer(result, status); });
    const long status = reader->begin(0);
    // Without its bucket, no image is "not found": the store is unusable, and a cache must not keep the answer.
    const bool missing = status == kHttpNotFound && m_blocked->bucketThere();
    if (status != kHttpOk) {
        if (status != kHttpNotFound && status != 0) // without an answer, the reader said why
            std::fprintf(stderr, "brenvast-host: reading %s from the S3 store failed: HTTP %ld\n", name.c_str(),
                         status);
        if (!missing && failure)
            *failure = unavailable();
        return std::nullopt;
    }
    if (const std::string wrong = brokenPromise(id, reader->answer(), reader->length()); !wrong.empty()) {
        std::fprintf(stderr,
                     "brenvast-host: the stored %s differs from its name (%s); it is not served until the "
                     "same bytes are uploaded again\n",
                     name.c_str(), wrong.c_str());
        if (failure)
            *failure = unavailable();
        return std::nullopt;
    }
    StoredImage image;
    image.size = reader->length();
    image.type = type;
    image.reader = std::move(reader);
    return image;
}

long S3Store::statusOf(const char* method, const std::string& objectName, bool probe) const
{
    auto call = request(objectName, kEmptySha256);
    if (!call)
        return 0;
    call->setHeaders();
    CURL* easy = call->easy.get();
    // A look that takes this long already says that the gateway is in trouble.
    if (probe)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(kStallTime));
    if (std::string_view(method) == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    return perform(*call, probe) ? call->status() : 0;
}

std::optional<StoredImage> S3Store::describe(std::string_view id, const ImageType& type,
                                             std::optional<HostError>* failure) const
{
    if (!isImageId(id))
        return std::nullopt;
    const std::string name = std::string(id) + "." + std::string(type.extension);
    std::string wrong;
    std::uint64_t size = 0;
    const long status = m_breaker.allow() ? checkStored(name, id, &wrong, &size) : 0;
    if (status == kHttpNotFound && m_blocked->bucketThere())
        return std::nullopt;
    if (status != kHttpOk || !wrong.empty()) {
        if (!wrong.empty())
            std::fprintf(stderr,
                         "brenvast-host: the stored %s differs from its name (%s); it is not served until the "
                         "same bytes are uploaded again\n",
                         name.c_str(), wrong.c_str());
        else if (status != 0)
            std::fprintf(stderr, "brenvast-host: reading %s from the S3 store failed: HTTP %ld\n", name.c_str(),
                         status);
        if (failure)
            *failure = unavailable();
        return std::nullopt;
    }
    auto reader =
        std::make_unique<S3ObjectReader>([this, name] { return request(name, kEmptySha256); },
                                         [this](CURLcode result, long answered) { noteAnswer(result, answered); });
    reader->startLater(size);
    StoredImage image;
    image.size = size;
    image.type = type;
    image.reader = std::move(reader);
    return image;
}

long S3Store::checkStored(const std::string& name, std::string_view id, std::string* wrong, std::uint64_t* size) const
{
    auto call = request(name, kEmptySha256);
    if (!call)
        return 0;
    call->setHeaders();
    CURL* easy = call->easy.get();
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (!perform(*call))
        return 0;
    const long status = call->status();
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == kHttpOk)
        *wrong = brokenPromise(id, easy, length < 0 ? 0 : std::uint64_t(length));
    if (size)
        *size = length < 0 ? 0 : std::uint64_t(length);
    return status;
}

std::vector<std::string> S3Store::remove(std::string_view id)
{
    std::vector<std::string> names;
    if (!isImageId(id))
        return names;
    // An operator's command, not a request: each step asks the gateway whatever the breaker says.
    for (const std::string& name : namesOfId(id)) {
        if (statusOf("HEAD", name, true) == kHttpOk)
            names.push_back(name);
    }
    if (names.empty())
        return names;
    // Blocked first, so that no host stores it again between the deletes.
    m_blocked->add(id);
    for (const std::string& name : names) {
        const long status = statusOf("DELETE", name, true);
        if (status != kHttpNoContent && status != kHttpOk)
            throw std::runtime_error("the S3 store did not delete " + name + " (HTTP " + std::to_string(status) + ")");
    }
    return names;
}

bool S3Store::isBlocked(std::string_view id) const
{
    return m_blocked->contains(id);
}

bool S3Store::healthy()
{
    return m_blocked->bucketThere() && !m_breaker.isOpen();
}
