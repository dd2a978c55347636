#include "s3/SharedBlockList.h"

#include "s3/HttpStatus.h"
#include "store/BlockList.h"
#include "store/Store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

// Ids taken down, kept small: a sorted array of fixed-size ids costs their 22 bytes each, where a set of strings
// costs several times that.
class SharedBlockList::Ids {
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
    void add(const Ids& other) { m_ids.insert(m_ids.end(), other.m_ids.begin(), other.m_ids.end()); }
    Ids& sorted()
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
struct SharedBlockList::ReadList {
    Ids ids;
    std::size_t strayLines = 0;
    std::size_t firstStray = 0;
};

SharedBlockList::ReadList SharedBlockList::readList(std::string_view text)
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

SharedBlockList::SharedBlockList(const S3Client& client)
    : m_client(client)
    , m_key(keyBeside(client.config().prefix))
    , m_ids(std::make_shared<const Ids>())
{}

SharedBlockList::~SharedBlockList() = default;

void SharedBlockList::start()
{
    look();
    m_looks = std::make_unique<BackgroundLoop>(kRecheck, [this] { look(); });
}

bool SharedBlockList::contains(std::string_view id) const
{
    return snapshot()->contains(id);
}

std::optional<std::string> SharedBlockList::fault() const
{
    std::lock_guard lock(m_mutex);
    return m_fault.empty() ? std::nullopt : std::optional(m_fault);
}

void SharedBlockList::add(std::string_view id)
{
    bool quoted = false;
    std::string lastTag;
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        S3Client::Reply got = m_client.get(m_key, {}, kMaxBytes, S3Client::Gate::Probe);
        const long status = got.status;
        const bool tooLarge = got.tooLarge;
        const std::string tag = got.header("ETag");
        std::string text = std::move(got.body);
        if (status == HttpStatus::kOk && tooLarge)
            throw std::runtime_error("the block list is larger than its limit of " + std::to_string(kMaxBytes)
                                     + " bytes");
        if (status != HttpStatus::kOk && status != HttpStatus::kNotFound)
            throw std::runtime_error("cannot read the block list from the S3 store (HTTP " + std::to_string(status)
                                     + ")");
        if (status == HttpStatus::kNotFound)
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
        if (text.size() > kMaxBytes)
            throw std::runtime_error("the block list is full: it may not pass " + std::to_string(kMaxBytes) + " bytes");
        // The gateway may want the ETag bare (Ceph RGW does) or quoted; one that is refused twice though the list
        // has not changed is tried the other way.
        if (!lastTag.empty() && tag == lastTag)
            quoted = !quoted;
        lastTag = tag;
        std::string bare = tag;
        if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
            bare = bare.substr(1, bare.size() - 2);
        const std::string condition =
            status == HttpStatus::kNotFound ? "If-None-Match: *" : "If-Match: " + (quoted ? tag : bare);
        const std::vector<std::string> headers{condition, "Content-Type: text/plain; charset=utf-8",
                                               "Cache-Control: no-store"};
        // Only `remove` writes the list, and it tries again by itself: a refusal of the breaker would only stop it,
        // so the client's put never asks it.
        const long written = m_client.put(m_key, text, headers).status;
        if (written == HttpStatus::kOk)
            return known(id);
        // 412: another removal wrote first. Ceph RGW may also answer a write racing another one with 500.
        if (written != HttpStatus::kPreconditionFailed && written < 500)
            throw std::runtime_error("cannot write the block list to the S3 store (HTTP " + std::to_string(written)
                                     + ")");
        // Apart, so that the writers that raced do not meet again.
        std::uniform_int_distribution<int> spread(0, kWriteSpreadMs * attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(spread(m_random)));
    }
    throw std::runtime_error("the block list kept changing while it was written; try again");
}

void SharedBlockList::known(std::string_view id)
{
    // After any look under way: one that read the list before this write must not publish over it.
    const std::lock_guard look(m_lookMutex);
    auto ids = std::make_shared<Ids>(*snapshot());
    ids->add(id);
    publish(std::make_shared<const Ids>(std::move(ids->sorted())));
}

void SharedBlockList::look()
{
    const long status = m_client.head({}, S3Client::Gate::Probe).status;
    m_bucketThere = status == HttpStatus::kOk;
    if (status != 0)
        lookNow();
}

bool SharedBlockList::lookNow()
{
    const auto asked = std::chrono::steady_clock::now();
    const std::lock_guard lock(m_lookMutex);
    if (m_lookBegan > asked)
        return m_lookAnswered; // a look that began after the call ended while it waited here
    m_lookBegan = std::chrono::steady_clock::now();
    m_lookAnswered = refresh();
    if (m_lookAnswered)
        m_answeredAt = m_lookBegan.time_since_epoch().count();
    return m_lookAnswered;
}

bool SharedBlockList::freshWithin(std::chrono::steady_clock::duration age) const
{
    const std::chrono::steady_clock::time_point answered{std::chrono::steady_clock::duration(m_answeredAt.load())};
    return m_answeredAt.load() != 0 && std::chrono::steady_clock::now() - answered <= age;
}

std::shared_ptr<const SharedBlockList::Ids> SharedBlockList::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_ids;
}

bool SharedBlockList::refresh()
{
    S3Client::Reply got = m_client.get(m_key, m_etag, kMaxBytes, S3Client::Gate::Probe);
    const long status = got.status;
    const bool tooLarge = got.tooLarge;
    const std::string tag = got.header("ETag");
    const std::string body = std::move(got.body);
    if (status == HttpStatus::kNotModified)
        return true;
    if (status == HttpStatus::kNotFound) {
        m_etag.clear();
        if (m_seen)
            setFault("the block list " + m_key + " is gone from the bucket; the " + std::to_string(size())
                     + " ids known stay blocked (write an empty list to clear them)");
        return true;
    }
    if (status != HttpStatus::kOk)
        return false; // no answer: the breaker and the health check tell of that
    m_etag = tag;
    m_seen = true;
    if (tooLarge) {
        setFault("the block list " + m_key + " is larger than its limit of " + std::to_string(kMaxBytes)
                 + " bytes; the " + std::to_string(size()) + " ids known before stay blocked");
        return true;
    }
    ReadList read = readList(body);
    if (read.strayLines > 0) {
        // What can be read still counts, with what was known before.
        read.ids.add(*snapshot());
        publish(std::make_shared<const Ids>(std::move(read.ids.sorted())));
        setFault("the block list " + m_key + " has " + std::to_string(read.strayLines)
                 + " lines that are not ids (the first is line " + std::to_string(read.firstStray)
                 + "); the ids known stay blocked");
        return true;
    }
    publish(std::make_shared<const Ids>(std::move(read.ids)));
    setFault({});
    return true;
}

std::size_t SharedBlockList::size() const
{
    return snapshot()->size();
}

void SharedBlockList::publish(std::shared_ptr<const Ids> ids)
{
    std::lock_guard lock(m_mutex);
    m_ids = std::move(ids);
}

void SharedBlockList::setFault(std::string fault)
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

std::string SharedBlockList::keyBeside(std::string prefix)
{
    if (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix + ".blocked";
}
