#include "S3Store.h"

#include "BlockList.h"
#include "FileIngest.h"
#include "S3ObjectReader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {
// Beside the images' other data in the host's folder, as the local store keeps them.
constexpr const char* kIncoming = ".incoming";
constexpr const char* kCacheControl = "Cache-Control: public, max-age=31536000, immutable";
constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;
constexpr long kHttpNotModified = 304;
constexpr long kHttpForbidden = 403;
constexpr long kHttpNotFound = 404;
constexpr long kHttpPreconditionFailed = 412;

HostError unavailable()
{
    return {503, kStoreUnavailable};
}

StoredImage inMemory(std::shared_ptr<const std::string> bytes, const ImageType& type)
{
    StoredImage image;
    image.size = bytes->size();
    image.type = type;
    image.bytes = std::move(bytes);
    return image;
}

StoredImage streamed(std::unique_ptr<S3ObjectReader> reader, std::uint64_t size, const ImageType& type)
{
    StoredImage image;
    image.size = size;
    image.type = type;
    image.reader = std::move(reader);
    return image;
}

// No image now, and why, for a caller that asked.
std::nullopt_t fail(std::optional<HostError>* failure, HostError error)
{
    if (failure)
        *failure = std::move(error);
    return std::nullopt;
}

// What an object says of itself, against what its name promises: the checksum and size kept with it when it was
// stored, and the length it has. An object changed behind the host's back, cut short, or stored without them breaks
// the promise. Empty when it holds; else what is wrong, for the log.
std::string brokenPromise(std::string_view id, const S3Client::Reply& answer, std::uint64_t length)
{
    const std::string sha256 = answer.header(S3Store::kChecksumHeader);
    const std::string size = answer.header(S3Store::kSizeHeader);
    if (sha256.empty() || size.empty())
        return "no checksum and size are kept with it";
    if (idOfSha256Hex(sha256) != id)
        return "its checksum is not its name's";
    if (size != std::to_string(length))
        return "it holds " + std::to_string(length) + " bytes of " + size;
    return {};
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
    explicit SharedBlockList(const S3Client& client)
        : m_client(client)
        , m_key(keyBeside(client.config().prefix))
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
            S3Client::Reply got = m_client.get(m_key, {}, kMaxBlockListBytes, S3Client::Gate::Probe);
            const long status = got.status;
            const bool tooLarge = got.tooLarge;
            const std::string tag = got.header("ETag");
            std::string text = std::move(got.body);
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
            const std::vector<std::string> headers{condition, "Content-Type: text/plain; charset=utf-8",
                                                   "Cache-Control: no-store"};
            // Only `remove` writes the list, and it tries again by itself: a refusal of the breaker would only stop it,
            // so the client's put never asks it.
            const long written = m_client.put(m_key, text, headers).status;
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
        const long status = m_client.head({}, S3Client::Gate::Probe).status;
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
        S3Client::Reply got = m_client.get(m_key, m_etag, kMaxBlockListBytes, S3Client::Gate::Probe);
        const long status = got.status;
        const bool tooLarge = got.tooLarge;
        const std::string tag = got.header("ETag");
        const std::string body = std::move(got.body);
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

    const S3Client& m_client;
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

// A few names, the latest kept: an object found changed stays so until the same bytes are uploaded again.
class S3Store::ChangedNames {
public:
    static constexpr std::size_t kKept = 1024;

    void add(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        if (std::find(m_names.begin(), m_names.end(), name) != m_names.end())
            return;
        if (m_names.size() == kKept)
            m_names.erase(m_names.begin());
        m_names.push_back(name);
    }
    bool contains(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
    }
    void erase(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        m_names.erase(std::remove(m_names.begin(), m_names.end(), name), m_names.end());
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

S3Store::S3Store(S3Config config, const fs::path& dataFolder)
    : m_client(std::move(config))
    , m_temp(dataFolder / kIncoming)
    , m_blocked(std::make_unique<SharedBlockList>(m_client))
    , m_cache(std::make_unique<ImageCache>(m_client.config().cacheBytes))
    , m_changed(std::make_unique<ChangedNames>())
{}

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
    bool fromS3 = false;
    const auto check = store->m_client.checkBucket(&fromS3);
    const std::string& endpoint = store->m_client.config().endpoint;
    if (!check)
        return "the S3 endpoint " + endpoint + " is not a usable URL";
    if (!check->transferred)
        return "cannot reach the S3 endpoint " + endpoint + ": " + check->failure;
    const long status = check->status;
    if (!fromS3)
        return "the S3 endpoint " + endpoint + " does not answer as an S3 store (HTTP " + std::to_string(status) + ")";
    if (status == kHttpNotFound)
        return "the S3 bucket " + store->m_client.config().bucket + " does not exist at " + endpoint;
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
    const std::string name = storedName(id, type);
    const std::string sha256 = file->sha256Hex();
    // Any upload might be of an image taken down, while the list of them cannot be trusted.
    if (m_blocked->fault())
        return HostError{503, kBlockListUnreadable};

    const auto deadline = std::chrono::steady_clock::now() + S3Client::kCallDeadline
                          + std::chrono::seconds(file->size() / kCommitBytesPerSecond);
    auto pause = std::chrono::milliseconds(kFirstRetryPause);
    bool replace = m_changed->contains(name);
    for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
        std::vector<std::string> headers{"Content-Type: " + std::string(type.mediaType), kCacheControl};
        // Kept with the object, so that a change behind the host's back is found when it is served or stored again.
        headers.push_back(std::string(kChecksumHeader) + ": " + sha256);
        headers.push_back(std::string(kSizeHeader) + ": " + std::to_string(file->size()));
        // Only creates, unless what is stored under the name was found changed: then this replaces it.
        if (!replace)
            headers.push_back("If-None-Match: *");
        const auto put = m_client.upload(
            keyOf(name), sha256, headers, file->fd(), file->size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!put)
            return HostError{500, "无法建立存储请求"};
        if (put->refused)
            break; // the gateway is known to be down: the client hears so now
        const bool transferred = put->transferred;
        const long status = put->status;
        if (transferred && status == kHttpOk) {
            if (replace)
                m_changed->erase(name);
            return name;
        }
        if (transferred && status == kHttpPreconditionFailed) {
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
                     !transferred ? put->failure.c_str() : ("HTTP " + std::to_string(status)).c_str());
        const bool lasting = transferred && status >= 400 && status < 500 && status != 408 && status != 429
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
    const std::string name = storedName(id, type);
    if (auto held = m_cache->find(name))
        return inMemory(std::move(held), type);
    if (!m_client.allow())
        return fail(failure, unavailable());
    auto reader = std::make_unique<S3ObjectReader>(m_client, keyOf(name));
    const long status = reader->begin(0);
    // Without its bucket, no image is "not found": the store is unusable, and a cache must not keep the answer.
    const bool missing = status == kHttpNotFound && m_blocked->bucketThere();
    if (status != kHttpOk) {
        if (status != kHttpNotFound && status != 0) // without an answer, the reader said why
            std::fprintf(stderr, "brenvast-host: reading %s from the S3 store failed: HTTP %ld\n", name.c_str(),
                         status);
        return missing ? std::nullopt : fail(failure, unavailable());
    }
    const std::uint64_t length = reader->length();
    std::string wrong = brokenPromise(id, reader->reply(), length);
    // A small image is read whole and checked against its name before a byte of it goes out; then it is kept.
    std::shared_ptr<std::string> whole;
    if (wrong.empty() && m_cache->fits(length)) {
        whole = std::make_shared<std::string>(length, '\0');
        for (std::uint64_t at = 0; at < length;) {
            const long count = reader->read(at, whole->data() + at, std::size_t(length - at));
            if (count <= 0)
                return fail(failure, unavailable()); // the reader said why
            at += std::uint64_t(count);
        }
        if (idOfSha256Hex(S3Client::sha256Hex(*whole)) != id) {
            wrong = "its bytes are not its name's";
            m_changed->add(name);
        }
    }
    if (!wrong.empty()) {
        noteChanged(name, wrong);
        return fail(failure, unavailable());
    }
    if (whole) {
        m_cache->put(name, whole);
        return inMemory(std::move(whole), type);
    }
    return streamed(std::move(reader), length, type);
}

std::optional<StoredImage> S3Store::describe(std::string_view id, const ImageType& type,
                                             std::optional<HostError>* failure) const
{
    if (!isImageId(id))
        return std::nullopt;
    const std::string name = storedName(id, type);
    if (auto held = m_cache->find(name))
        return inMemory(std::move(held), type);
    std::string wrong;
    std::uint64_t size = 0;
    const long status = m_client.allow() ? checkStored(name, id, &wrong, &size) : 0;
    // What is kept with it may agree where its bytes, once read, did not.
    if (status == kHttpOk && wrong.empty() && m_changed->contains(name))
        wrong = "its bytes are not its name's";
    if (status == kHttpNotFound && m_blocked->bucketThere())
        return std::nullopt;
    if (status != kHttpOk || !wrong.empty()) {
        if (!wrong.empty())
            noteChanged(name, wrong);
        else if (status != 0)
            std::fprintf(stderr, "brenvast-host: reading %s from the S3 store failed: HTTP %ld\n", name.c_str(),
                         status);
        return fail(failure, unavailable());
    }
    auto reader = std::make_unique<S3ObjectReader>(m_client, keyOf(name));
    reader->startLater(size);
    return streamed(std::move(reader), size, type);
}

void S3Store::noteChanged(const std::string& name, const std::string& wrong) const
{
    std::fprintf(stderr,
                 "brenvast-host: the stored %s differs from its name (%s); it is not served until the same bytes are "
                 "uploaded again\n",
                 name.c_str(), wrong.c_str());
}

long S3Store::checkStored(const std::string& name, std::string_view id, std::string* wrong, std::uint64_t* size) const
{
    const S3Client::Reply answer = m_client.head(keyOf(name));
    if (!answer.transferred)
        return 0;
    if (answer.status == kHttpOk)
        *wrong = brokenPromise(id, answer, answer.length);
    if (size)
        *size = answer.length;
    return answer.status;
}

std::vector<std::string> S3Store::remove(std::string_view id)
{
    std::vector<std::string> names;
    if (!isImageId(id))
        return names;
    // An operator's command, not a request: each step asks the gateway whatever the breaker says.
    for (const std::string& name : namesOfId(id)) {
        if (m_client.head(keyOf(name), S3Client::Gate::Probe).status == kHttpOk)
            names.push_back(name);
    }
    if (names.empty())
        return names;
    // Blocked first, so that no host stores it again between the deletes.
    m_blocked->add(id);
    for (const std::string& name : names) {
        m_cache->erase(name);
        const long status = m_client.remove(keyOf(name), S3Client::Gate::Probe).status;
        if (status != kHttpNoContent && status != kHttpOk)
            throw std::runtime_error("the S3 store did not delete " + name + " (HTTP " + std::to_string(status) + ")");
    }
    return names;
}

bool S3Store::waitsToOpen(std::string_view id, const ImageType& type) const
{
    return isImageId(id) && !m_cache->find(storedName(id, type));
}

bool S3Store::isBlocked(std::string_view id) const
{
    return m_blocked->contains(id);
}

bool S3Store::healthy()
{
    return m_blocked->bucketThere() && !m_client.isOpen();
}
