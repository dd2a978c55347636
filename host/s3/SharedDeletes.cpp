/*
 * Keeps this host in step with a small shared object of lately deleted names. `look` runs once in
 * `start` and then from the background loop; it reads the object, and `learn` compares it with
 * m_learnt and hands the new names to the drop callback. `add` reads the object, merges a name in,
 * writes it back under a condition and feeds the text written to `learn`. m_mutex guards m_learnt
 * and m_etag; m_answeredAt is atomic and holds when the last answered look began.
 */
#include "s3/SharedDeletes.h"

#include "s3/HttpStatus.h"

#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {
std::string keyBeside(std::string prefix)
{
    // "i/" gives "i.deleted", "i/a/" gives "i/a.deleted", and an empty prefix gives ".deleted".
    if (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix + ".deleted";
}

long long unixNow()
{
    return static_cast<long long>(std::time(nullptr));
}
} // namespace

SharedDeletes::SharedDeletes(const S3Client& client, std::function<void(const std::string&)> dropped)
    : m_client(client)
    , m_key(keyBeside(client.config().prefix))
    , m_dropped(std::move(dropped))
{}

SharedDeletes::~SharedDeletes() = default;

void SharedDeletes::start()
{
    // On the caller's thread, so that a first look has been tried before `start` returns.
    look();
    m_looks = std::make_unique<BackgroundLoop>(kRecheck, [this] { look(); });
}

std::map<std::string, long long> SharedDeletes::parse(std::string_view text)
{
    std::map<std::string, long long> names;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space + 1 == line.size())
            continue; // a line cut short or written by hand: nothing to drop
        try {
            // "1700000000 a.png" gives a.png the time 1700000000. The right side is evaluated
            // first, so a time that is not a number throws before an entry is made for its name.
            names[std::string(line.substr(space + 1))] = std::stoll(std::string(line.substr(0, space)));
        } catch (...) {
        }
    }
    return names;
}

void SharedDeletes::learn(const std::map<std::string, long long>& names)
{
    std::vector<std::string> fresh;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        // A name deleted again (uploaded again meanwhile) has a new time.
        for (const auto& [name, at] : names) {
            // Names already known come again with each new text: one with the same time is left
            // alone, while one whose time went from 100 to 160 counts as new and gets a new learnt
            // moment.
            auto [entry, added] = m_learnt.try_emplace(name, Learnt{at, now});
            if (added || entry->second.at != at) {
                entry->second = {at, now};
                fresh.push_back(name);
            }
        }
        // Names gone from the list were trimmed: older than any copy in memory.
        for (auto it = m_learnt.begin(); it != m_learnt.end();)
            it = names.contains(it->first) ? std::next(it) : m_learnt.erase(it);
    }
    // Outside the lock, so that a callback may call `deletedAfter`, which takes the same mutex.
    for (const std::string& name : fresh)
        m_dropped(name);
}

void SharedDeletes::look()
{
    // Taken before the request, so that the age in `freshWithin` counts from the asking and not
    // from a late answer.
    const auto began = Clock::now();
    std::string etag;
    {
        std::lock_guard lock(m_mutex);
        etag = m_etag;
    }
    S3Client::Reply got = m_client.get(m_key, etag, kMaxBytes, S3Client::Gate::Probe);
    if (got.status == HttpStatus::kOk && !got.tooLarge) {
        learn(parse(got.body));
        // Only now, since `learn` locks the same mutex, which is not recursive.
        std::lock_guard lock(m_mutex);
        m_etag = got.header("ETag");
    } else if (got.status == HttpStatus::kNotFound) {
        learn({});
    } else if (got.status != HttpStatus::kNotModified) {
        return; // no answer: copies in memory are not served until one comes
    }
    m_answeredAt = began.time_since_epoch().count();
}

bool SharedDeletes::freshWithin(Clock::duration age) const
{
    const Clock::time_point answered{Clock::duration(m_answeredAt.load())};
    return m_answeredAt.load() != 0 && Clock::now() - answered <= age;
}

bool SharedDeletes::deletedAfter(const std::string& name, Clock::time_point moment) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_learnt.find(name);
    // A delete learnt at the very moment counts as after it, the cautious side for a read that
    // began then.
    return found != m_learnt.end() && found->second.learnt >= moment;
}

bool SharedDeletes::add(const std::string& name)
{
    bool quoted = false;
    std::string lastTag;
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        // No ETag is sent, so the answer brings the whole text to merge into, never a 304.
        S3Client::Reply got = m_client.get(m_key, {}, kMaxBytes, S3Client::Gate::Probe);
        if (got.status != HttpStatus::kOk && got.status != HttpStatus::kNotFound)
            return false;
        const std::string tag = got.header("ETag");
        // Trimmed of what no host can still hold, and of the oldest past the limit.
        const long long now = unixNow();
        std::map<std::string, long long> names =
            got.status == HttpStatus::kOk && !got.tooLarge ? parse(got.body) : decltype(names)();
        names[name] = now;
        // A multimap, since several names may share a second.
        std::multimap<long long, std::string> byTime;
        for (const auto& [kept, at] : names)
            if (now - at <= kKeep.count())
                byTime.emplace(at, kept);
        std::string text;
        // Newest first, so that the oldest names are the ones left out at the limit.
        for (auto it = byTime.rbegin(); it != byTime.rend(); ++it) {
            const std::string line = std::to_string(it->first) + " " + it->second + "\n";
            if (text.size() + line.size() > kMaxBytes)
                break;
            text += line;
        }
        // The gateway may want the ETag bare (Ceph RGW does) or quoted: as the block list writes it.
        if (!lastTag.empty() && tag == lastTag)
            quoted = !quoted;
        // A tag that comes back unchanged means that no other write caused the refusal, so the
        // other form is tried: "abc" goes bare first, then with its quotes.
        lastTag = tag;
        std::string bare = tag;
        if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
            bare = bare.substr(1, bare.size() - 2);
        const std::string condition =
            got.status == HttpStatus::kNotFound ? "If-None-Match: *" : "If-Match: " + (quoted ? tag : bare);
        const long written =
            m_client.put(m_key, text, {condition, "Content-Type: text/plain", "Cache-Control: no-store"}).status;
        if (written == HttpStatus::kOk) {
            // This host drops its copy now rather than at its next look, which finds the same
            // times and drops nothing twice.
            learn(parse(text));
            return true;
        }
        // 412: another host wrote first; Ceph RGW may answer a write racing another one with 500.
        if (written != HttpStatus::kPreconditionFailed && written < 500)
            return false;
        // Up to 50 ms after the first attempt and 400 ms after the eighth, so that hosts that
        // collided spread out.
        std::uniform_int_distribution<int> spread(0, kWriteSpreadMs * attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(spread(m_random)));
    }
    std::fprintf(stderr, "brenvast-host: the list of deleted images kept changing while %s was added\n", name.c_str());
    return false;
}
