#include "S3Store.h"

#include "BlockList.h"
#include "FileIngest.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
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
// Reading or writing the block list, a small object.
constexpr std::chrono::seconds kSmallObjectTimeout{10};
// How long a reader waits for the gateway in one poll, and in all without a byte arriving.
constexpr int kPollMs = 1000;
constexpr std::chrono::seconds kReadStall{30};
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
    return {503, "图片存储暂时不可用, 请稍后再试"};
}

std::string describe(CURLcode code, const char* detail)
{
    return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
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
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::milliseconds(kConnectTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(kStallTime.count()));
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

    explicit S3ObjectReader(Start start)
        : m_start(std::move(start))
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
        if (offset > 0) {
            const std::string range = std::to_string(offset) + "-";
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        }
        m_request->setHeaders();
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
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
        return answered || status >= 400 ? status : 0;
    }

    std::uint64_t length() const
    {
        curl_off_t length = -1;
        curl_easy_getinfo(m_request->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length < 0 ? 0 : std::uint64_t(length);
    }

    long read(std::uint64_t offset, char* buffer, std::size_t size) override
    {
        if (offset != m_next) {
            const long status = begin(offset);
            if (status != (offset > 0 ? kHttpPartial : kHttpOk))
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

    // Drives the transfer until a new piece is there or it ended. False when it failed.
    bool pump()
    {
        const auto deadline = std::chrono::steady_clock::now() + kReadStall;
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
                         describe(m_result, m_request->error).c_str());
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
    std::unique_ptr<S3Store::Request> m_request;
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::string m_piece;
    std::size_t m_taken = 0;
    std::uint64_t m_next = 0;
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
    // The block list is small; an answer past this is no block list of ours.
    constexpr std::size_t kMaxSmallObject = 16 * 1024 * 1024;
    auto* text = static_cast<std::string*>(body);
    if (text->size() + size * count > kMaxSmallObject)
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

// The ids taken down, as one small object that every host on the bucket reads: again at most once a second, with a
// conditional GET that is mostly answered 304. `remove` appends to it.
class S3Store::SharedBlockList {
public:
    static constexpr std::chrono::seconds kRecheck{1};

    // Beside the images rather than among them ("i/" gives "i.blocked"): listing or serving the images never meets it.
    explicit SharedBlockList(const S3Store& store)
        : m_store(store)
        , m_key(keyBeside(store.m_config.prefix))
    {}

    bool contains(std::string_view id)
    {
        std::lock_guard lock(m_mutex);
        refresh(false);
        return m_ids.find(id) != m_ids.end();
    }

    // Read afresh, add, write back. Two removes at the same moment on two machines could lose one id; taking
    // images down is an operator's occasional act, and the image itself is deleted either way.
    void add(std::string_view id)
    {
        std::lock_guard lock(m_mutex);
        if (!refresh(true))
            throw std::runtime_error("cannot read the block list from the S3 store");
        std::string text;
        for (const std::string& known : m_ids)
            text += known + "\n";
        text += std::string(id) + "\n";
        const long status = m_store.putObject(m_key, text);
        if (status != kHttpOk)
            throw std::runtime_error("cannot write the block list to the S3 store (HTTP " + std::to_string(status)
                                     + ")");
        m_ids.insert(std::string(id));
        m_etag.clear();
    }

private:
    // False when the store could not be asked; what was known stays.
    bool refresh(bool now)
    {
        const auto time = std::chrono::steady_clock::now();
        if (!now && m_read && time - m_checked < kRecheck)
            return true;
        m_checked = time;
        std::string body;
        std::string etag;
        const long status = m_store.getObject(m_key, m_etag, &body, &etag);
        if (status == kHttpNotModified)
            return true;
        if (status == kHttpNotFound) {
            m_ids.clear();
            m_etag.clear();
            m_read = true;
            return true;
        }
        if (status != kHttpOk)
            return false;
        m_ids = BlockList::parse(body);
        m_etag = etag;
        m_read = true;
        return true;
    }

    static std::string keyBeside(std::string prefix)
    {
        if (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        return prefix + ".blocked";
    }

    const S3Store& m_store;
    const std::string m_key;
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_ids;
    std::string m_etag;
    bool m_read = false;
    std::chrono::steady_clock::time_point m_checked;
};

S3Store::S3Store(S3Config config, const fs::path& dataFolder)
    : m_config(std::move(config))
    , m_temp(dataFolder / kIncoming)
    , m_connections(std::make_unique<Connections>())
    , m_blocked(std::make_unique<SharedBlockList>(*this))
{}

long S3Store::getObject(const std::string& key, const std::string& ifNoneMatch, std::string* body,
                        std::string* etag) const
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
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(kSmallObjectTimeout).count()));
    if (curl_easy_perform(easy) != CURLE_OK)
        return 0;
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header)
        *etag = header->value;
    return call->status();
}

long S3Store::putObject(const std::string& key, const std::string& body) const
{
    const std::string sha256 = sha256Hex(body);
    auto call = requestKey(key, sha256.c_str());
    if (!call)
        return 0;
    call->addHeader("Content-Type: text/plain; charset=utf-8");
    call->addHeader("Cache-Control: no-store");
    call->setHeaders();
    CURL* easy = call->easy.get();
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(kSmallObjectTimeout).count()));
    return curl_easy_perform(easy) == CURLE_OK ? call->status() : 0;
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
        return "cannot reach the S3 endpoint " + store->m_config.endpoint + ": " + describe(result, check->error);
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

    auto pause = std::chrono::milliseconds(kFirstRetryPause);
    for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
        auto put = request(name, sha256.c_str());
        if (!put)
            return HostError{500, "无法建立存储请求"};
        put->addHeader("Content-Type: " + std::string(type.mediaType));
        put->addHeader(kCacheControl);
        // Only ever creates: an object already there holds these very bytes, as its name is their hash.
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
        const CURLcode result = curl_easy_perform(easy);
        const long status = put->status();
        if (result == CURLE_OK && (status == kHttpOk || status == kHttpPreconditionFailed))
            return name;
        std::fprintf(stderr, "brenvast-host: storing %s in the S3 store failed (attempt %d of %d): %s\n", name.c_str(),
                     attempt, kCommitAttempts,
                     result != CURLE_OK ? describe(result, put->error).c_str()
                                        : ("HTTP " + std::to_string(status)).c_str());
        const bool lasting = result == CURLE_OK && status >= 400 && status < 500 && status != 408 && status != 429
                             && status != 400; // 400 may be a body damaged on the way: worth another go
        if (lasting || attempt == kCommitAttempts)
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
    auto reader = std::make_unique<S3ObjectReader>([this, name] { return request(name, kEmptySha256); });
    const long status = reader->begin(0);
    if (status != kHttpOk) {
        if (status != kHttpNotFound && status != 0) // without an answer, the reader said why
            std::fprintf(stderr, "brenvast-host: reading %s from the S3 store failed: HTTP %ld\n", name.c_str(),
                         status);
        if (status != kHttpNotFound && failure)
            *failure = HostError{503, "图片存储暂时不可用, 请稍后再试"};
        return std::nullopt;
    }
    StoredImage image;
    image.size = reader->length();
    image.type = type;
    image.reader = std::move(reader);
    return image;
}

long S3Store::statusOf(const char* method, const std::string& objectName) const
{
    auto call = request(objectName, kEmptySha256);
    if (!call)
        return 0;
    call->setHeaders();
    CURL* easy = call->easy.get();
    if (std::string_view(method) == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignoreBody);
    return curl_easy_perform(easy) == CURLE_OK ? call->status() : 0;
}

std::vector<std::string> S3Store::remove(std::string_view id)
{
    std::vector<std::string> names;
    if (!isImageId(id))
        return names;
    for (const std::string& name : namesOfId(id)) {
        if (statusOf("HEAD", name) == kHttpOk)
            names.push_back(name);
    }
    if (names.empty())
        return names;
    // Blocked first, so that no host stores it again between the deletes.
    m_blocked->add(id);
    for (const std::string& name : names) {
        const long status = statusOf("DELETE", name);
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
    return statusOf("HEAD", {}) == kHttpOk;
}
