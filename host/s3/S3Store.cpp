#include "s3/S3Store.h"

#include "image/ImageId.h"
#include "s3/ChangedNames.h"
#include "s3/HttpStatus.h"
#include "s3/ImageFills.h"
#include "s3/S3ObjectReader.h"
#include "s3/S3Records.h"
#include "s3/SharedBlockList.h"
#include "s3/SharedDeletes.h"
#include "store/FileIngest.h"
#include "store/UploadFolder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {
constexpr const char* kCacheControl = "Cache-Control: public, max-age=31536000, immutable";
// Why an object is not served whose bytes, once read, were found to differ from its name.
constexpr const char* kNotItsBytes = "its bytes are not its name's";

HostError unavailable()
{
    return {503, kStoreUnavailable};
}

// Runs a call when it goes, however its scope is left.
template <typename Call> class OnExit {
public:
    explicit OnExit(Call call)
        : m_call(std::move(call))
    {}
    ~OnExit() { m_call(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Call m_call;
};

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
    image.checked = false;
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

S3Store::S3Store(S3Config config, const fs::path& dataFolder)
    : m_client(std::move(config))
    , m_temp(dataFolder / UploadFolder::kName)
    , m_blocked(std::make_unique<SharedBlockList>(m_client))
    , m_cache(std::make_unique<ImageCache>(m_client.config().cacheBytes))
    , m_changed(std::make_unique<ChangedNames>())
    , m_fills(std::make_unique<ImageFills>())
    , m_records(std::make_unique<S3Records>(m_client))
    , m_deletes(std::make_unique<SharedDeletes>(m_client, [this](const std::string& name) { m_cache->erase(name); }))
{}

S3Store::~S3Store() = default;

Records& S3Store::records()
{
    return *m_records;
}

std::variant<std::unique_ptr<S3Store>, std::string> S3Store::connect(S3Config config, const fs::path& dataFolder)
{
    const fs::path tempFolder = dataFolder / UploadFolder::kName;
    if (const std::error_code error = UploadFolder::prepare(tempFolder))
        return "cannot use the temporary folder " + tempFolder.string() + ": " + error.message();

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
    if (status == HttpStatus::kNotFound)
        return "the S3 bucket " + store->m_client.config().bucket + " does not exist at " + endpoint;
    if (status == HttpStatus::kForbidden)
        return "the S3 keys are refused for the " + where + " (wrong access key or secret, or no access to it)";
    if (status != HttpStatus::kOk)
        return "the " + where + " answered HTTP " + std::to_string(status) + " (check the region and the addressing)";
    store->m_blocked->start();
    store->m_deletes->start();
    return store;
}

std::unique_ptr<Ingest> S3Store::begin()
{
    return std::make_unique<FileIngest>(m_temp);
}

std::variant<std::string, HostError> S3Store::commit(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                                     const CommitClaim* claim)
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
    // The list as it is now, not as the last look found it: once a removal has returned, its bytes are not stored
    // again.
    const bool allowed = m_client.allow();
    if (!allowed || !m_blocked->lookNow()) {
        std::fprintf(stderr, "brenvast-host: storing %s in the S3 store failed: %s\n", name.c_str(),
                     allowed ? "the block list could not be read" : "the S3 store is not answering");
        return unavailable();
    }
    if (m_blocked->contains(id))
        return HostError{451, kRemovedMessage};
    // Its claim is written while the list was read; the image becomes visible only after it.
    if (claim)
        if (auto failed = claim->ready())
            return *std::move(failed);

    const auto deadline = std::chrono::steady_clock::now() + S3Client::kCallDeadline
                          + std::chrono::seconds(file->size() / kCommitBytesPerSecond);
    auto pause = std::chrono::milliseconds(kFirstRetryPause);
    bool replace = m_changed->contains(name);
    for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
        std::vector<std::string> headers{"Content-Type: " + std::string(type.mediaType), kCacheControl};
        // Kept with the object, so that a change behind the host's back is found when it is served or stored again.
        headers.push_back(std::string(kChecksumHeader) + ": " + sha256);
        headers.push_back(std::string(kSizeHeader) + ": " + std::to_string(file->size()));
        if (claim)
            headers.push_back(std::string(kClaimedHeader) + ": 1");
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
        if (transferred && status == HttpStatus::kOk) {
            if (replace)
                m_changed->erase(name);
            return unlessBlocked(name, id);
        }
        if (transferred && status == HttpStatus::kPreconditionFailed) {
            // The name is taken: by these very bytes, unless what is stored was changed since.
            std::string wrong;
            const long there = checkStored(name, id, &wrong);
            if (there == HttpStatus::kOk && wrong.empty())
                return unlessBlocked(name, id);
            if (there == HttpStatus::kOk || there == HttpStatus::kNotFound) {
                std::fprintf(stderr, "brenvast-host: the stored %s differs from its name (%s); replacing it\n",
                             name.c_str(), there == HttpStatus::kOk ? wrong.c_str() : "it went meanwhile");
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

std::optional<StoredImage> S3Store::held(ImageCache::Bytes bytes, const ImageType& type,
                                         std::optional<HostError>* failure) const
{
    if (!m_blocked->freshWithin(kHeldWhileFresh) || !m_deletes->freshWithin(kHeldWhileFresh))
        return fail(failure, unavailable());
    return inMemory(std::move(bytes), type);
}

std::variant<std::string, std::optional<StoredImage>> S3Store::firstLook(std::string_view id, const ImageType& type,
                                                                         std::optional<HostError>* failure) const
{
    if (!isImageId(id))
        return std::optional<StoredImage>();
    std::string name = storedName(id, type);
    if (auto bytes = m_cache->find(name))
        return held(std::move(bytes), type, failure);
    return name;
}

std::optional<StoredImage> S3Store::open(std::string_view id, const ImageType& type,
                                         std::optional<HostError>* failure) const
{
    auto look = firstLook(id, type, failure);
    if (auto* answered = std::get_if<std::optional<StoredImage>>(&look))
        return std::move(*answered);
    const std::string& name = std::get<std::string>(look);
    if (!m_client.allow())
        return fail(failure, unavailable());
    const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
    const auto [fill, leads] = m_fills->join(name);
    if (!leads) {
        const auto outcome = ImageFills::wait(*fill, deadline);
        if (outcome == ImageFills::Outcome::Held)
            return inMemory(fill->bytes, type);
        if (outcome == ImageFills::Outcome::Missing)
            return std::nullopt;
        if (outcome == ImageFills::Outcome::Streamed) // too large to hold: each reader streams it
            return read(id, type, failure, std::chrono::steady_clock::now() + kFillDeadline);
        return fail(failure, unavailable());
    }
    // Those who wait hear how it ended, whatever happens here.
    auto outcome = ImageFills::Outcome::Failed;
    ImageCache::Bytes bytes;
    const OnExit ending([&, fill = fill] { m_fills->end(name, *fill, outcome, bytes); });
    std::optional<HostError> failed;
    std::optional<StoredImage> image = read(id, type, &failed, deadline);
    if (image) {
        bytes = image->bytes;
        outcome = bytes ? ImageFills::Outcome::Held : ImageFills::Outcome::Streamed;
    } else if (!failed) {
        outcome = ImageFills::Outcome::Missing;
    } else if (failure) {
        *failure = std::move(failed);
    }
    return image;
}

std::optional<StoredImage> S3Store::read(std::string_view id, const ImageType& type, std::optional<HostError>* failure,
                                         std::chrono::steady_clock::time_point deadline) const
{
    const std::string name = storedName(id, type);
    const auto began = std::chrono::steady_clock::now();
    auto reader = std::make_unique<S3ObjectReader>(m_client, keyOf(name));
    reader->setDeadline(deadline);
    const long status = reader->begin(0);
    // Without its bucket, no image is "not found": the store is unusable, and a cache must not keep the answer.
    const bool missing = status == HttpStatus::kNotFound && m_blocked->bucketThere();
    if (status != HttpStatus::kOk) {
        if (status != HttpStatus::kNotFound && status != 0) // without an answer, the reader said why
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
            wrong = kNotItsBytes;
            m_changed->add(name);
        }
    }
    if (!wrong.empty()) {
        noteChanged(name, wrong);
        return fail(failure, unavailable());
    }
    if (whole) {
        // Not kept when the image was deleted while it was read: what was read may be the bytes deleted.
        if (!m_deletes->deletedAfter(name, began))
            m_cache->put(name, whole);
        return inMemory(std::move(whole), type);
    }
    // Streamed to a reader that may take minutes: from here on only stalls bound it. Its bytes are checked as they go,
    // and an answer with others than its name's is cut before its end, so that no cache keeps it whole.
    reader->setDeadline(std::chrono::steady_clock::time_point::max());
    reader->checkWhole(reader->reply().header(kChecksumHeader), length, [this, name] {
        m_changed->add(name);
        noteChanged(name, kNotItsBytes);
    });
    return streamed(std::move(reader), length, type);
}

std::optional<StoredImage> S3Store::describe(std::string_view id, const ImageType& type,
                                             std::optional<HostError>* failure) const
{
    auto look = firstLook(id, type, failure);
    if (auto* answered = std::get_if<std::optional<StoredImage>>(&look))
        return std::move(*answered);
    const std::string& name = std::get<std::string>(look);
    std::string wrong;
    std::uint64_t size = 0;
    const long status = m_client.allow() ? checkStored(name, id, &wrong, &size) : 0;
    if (status == HttpStatus::kOk)
        wrong = brokenOrChanged(name, std::move(wrong));
    if (status == HttpStatus::kNotFound && m_blocked->bucketThere())
        return std::nullopt;
    if (status != HttpStatus::kOk || !wrong.empty()) {
        if (!wrong.empty())
            noteChanged(name, wrong);
        else if (status != 0)
            std::fprintf(stderr, "brenvast-host: reading %s from the S3 store failed: HTTP %ld\n", name.c_str(),
                         status);
        return fail(failure, unavailable());
    }
    // One that fits in memory is read whole and checked before anything is said of it, or of any part of it.
    if (m_cache->fits(size))
        return open(id, type, failure);
    auto reader = std::make_unique<S3ObjectReader>(m_client, keyOf(name));
    reader->startLater(size);
    return streamed(std::move(reader), size, type);
}

std::optional<StoredImage> S3Store::describePart(std::string_view id, const ImageType& type, const WantedBytes& wanted,
                                                 std::optional<HostError>* failure) const
{
    auto look = firstLook(id, type, failure);
    if (auto* answered = std::get_if<std::optional<StoredImage>>(&look))
        return std::move(*answered);
    const std::string& name = std::get<std::string>(look);
    if (!m_client.allow())
        return describe(id, type, failure);
    // The part and what is kept with the image in one request, rather than a HEAD before it.
    auto reader = std::make_unique<S3ObjectReader>(m_client, keyOf(name));
    const long status = reader->beginPart(wanted.first, wanted.last);
    if (status == 0)
        return fail(failure, unavailable()); // the reader said why
    if (status == HttpStatus::kNotFound && m_blocked->bucketThere())
        return std::nullopt;
    // Beyond its end (416), or anything else: what a HEAD says decides, as for a part not known beforehand.
    if ((status != HttpStatus::kOk && status != HttpStatus::kPartial) || reader->size() == 0)
        return describe(id, type, failure);
    if (const std::string wrong = brokenOrChanged(name, brokenPromise(id, reader->reply(), reader->size()));
        !wrong.empty()) {
        noteChanged(name, wrong);
        return fail(failure, unavailable());
    }
    if (m_cache->fits(reader->size()))
        return open(id, type, failure);
    const std::uint64_t size = reader->size();
    return streamed(std::move(reader), size, type);
}

std::variant<std::string, HostError> S3Store::unlessBlocked(const std::string& name, std::string_view id)
{
    // A removal that writes the list after this look deletes what was just stored, as its deletes follow its write.
    // One that wrote it before may have deleted already: then what was stored would stay, so it goes again here.
    if (!m_blocked->lookNow()) {
        std::fprintf(stderr, "brenvast-host: cannot tell whether %s was taken down while it was stored\n",
                     name.c_str());
        return unavailable();
    }
    if (!m_blocked->contains(id))
        return name;
    m_cache->erase(name);
    const long status = m_client.remove(keyOf(name), S3Client::Gate::Probe).status;
    if (status != HttpStatus::kNoContent && status != HttpStatus::kOk && status != HttpStatus::kNotFound)
        std::fprintf(stderr,
                     "brenvast-host: %s was taken down while it was stored, and deleting it again failed (HTTP %ld); "
                     "run remove for its id again\n",
                     name.c_str(), status);
    return HostError{451, kRemovedMessage};
}

std::string S3Store::brokenOrChanged(const std::string& name, std::string wrong) const
{
    // What is kept with it may agree where its bytes, once read, did not.
    if (wrong.empty() && m_changed->contains(name))
        return kNotItsBytes;
    return wrong;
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
    if (answer.status == HttpStatus::kOk)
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
    // Blocked first, whatever is stored: a host may hold the image in memory though its object is gone, and no upload
    // that looks at the list from now on stores it again.
    m_blocked->add(id);
    // An operator's command, not a request: each step asks the gateway whatever the breaker says. An upload that was
    // being stored as the list was written may land after a delete, so the names are looked at again until none is
    // there.
    for (int round = 0; round <= kRemoveRounds; ++round) {
        bool found = false;
        for (const std::string& name : namesOfId(id)) {
            m_cache->erase(name);
            const long there = m_client.head(keyOf(name), S3Client::Gate::Probe).status;
            if (there == HttpStatus::kNotFound)
                continue;
            if (there != HttpStatus::kOk)
                throw std::runtime_error("cannot tell whether the S3 store holds " + name + " (HTTP "
                                         + std::to_string(there) + ")");
            found = true;
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            const long status = m_client.remove(keyOf(name), S3Client::Gate::Probe).status;
            if (status != HttpStatus::kNoContent && status != HttpStatus::kOk && status != HttpStatus::kNotFound)
                throw std::runtime_error("the S3 store did not delete " + name + " (HTTP " + std::to_string(status)
                                         + ")");
        }
        if (!found)
            break;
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

std::optional<bool> S3Store::isBlockedNow(std::string_view id) const
{
    if (!m_blocked->lookNow())
        return std::nullopt;
    return m_blocked->contains(id);
}

bool S3Store::healthy()
{
    return m_blocked->bucketThere() && !m_client.isOpen();
}
