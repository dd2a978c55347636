/*
 * Ties each upload to a claim that can later delete it, through small records: the claim itself,
 * an empty record under the image for each claim holding it, and an index by user. `store` writes
 * them alongside the commit of the image; `remove` and `removeOwned` check the right to delete and
 * meet in `removeRecord`. An upload writes its held record before it looks for the marker, and a
 * delete writes the marker before it lists held records, so that at least one of them sees the
 * other.
 */
#include "store/Claims.h"

#include "image/ImageId.h"
#include "store/ClaimCodes.h"
#include "store/Thumbnails.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

namespace {
// Shares the prefix with the claims that hold the image; at 8 characters it can never equal a
// claim id, which has 22.
constexpr const char* kMarkerName = "deleting";

std::string claimKey(std::string_view claim)
{
    return "claims/" + std::string(claim);
}

std::string imagePrefix(std::string_view image)
{
    return "images/" + std::string(image) + "/";
}

// Stored with an empty value: that the key is there is all it says.
std::string heldKey(std::string_view image, std::string_view claim)
{
    return imagePrefix(image) + std::string(claim);
}

std::string markerKey(std::string_view image)
{
    return imagePrefix(image) + kMarkerName;
}

// The hash makes a key part of fixed length without '/', whatever the user's name holds, so that
// no user's prefix begins another's.
std::string userPrefix(std::string_view user)
{
    return "users/" + ClaimCodes::hashOf(user) + "/uploads/";
}

// Seconds counted down from a far year, zero-padded, so that byte order is newest first.
constexpr long long kLastSecond = 9'999'999'999LL;

// A claim made at 1700000000 gets 8299999999, and one made a second later 8299999998, which sorts
// before it. The clamp keeps the number within ten digits, which `uploadsOf` relies on when it
// cuts the claim out of the key.
std::string ownedKey(std::string_view user, long long made, std::string_view claim)
{
    char inverted[24];
    std::snprintf(inverted, sizeof inverted, "%010lld", kLastSecond - std::clamp(made, 0LL, kLastSecond));
    return userPrefix(user) + inverted + "-" + std::string(claim);
}

long long unixNow()
{
    return static_cast<long long>(std::time(nullptr));
}

HostError unavailable()
{
    return {503, kStoreUnavailable};
}

// A line "<word> <value>" of a record, or empty.
std::string field(std::string_view text, std::string_view word)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The space must follow the word at once, so a longer word that begins the same does not
        // match. The first matching line wins.
        if (line.size() > word.size() && line.starts_with(word) && line[word.size()] == ' ')
            return std::string(line.substr(word.size() + 1));
    }
    return {};
}

// An image's id and type from its stored name.
std::optional<std::pair<std::string, ImageType>> splitName(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || !isImageId(std::string_view(name).substr(0, dot)))
        return std::nullopt;
    const auto type = imageTypeOfExtension(name.substr(dot + 1));
    if (!type)
        return std::nullopt;
    return std::pair(name.substr(0, dot), *type);
}
} // namespace

// A claim's record as `read` takes it from its lines. A missing line leaves its field empty, and
// an empty secretHash matches no secret.
struct Claims::Record {
    std::string name;
    std::string secretHash;
    std::string user; // empty: made without a login
    long long made = 0;
};

Claims::Claims(Store& store, Records& records)
    : m_store(store)
    , m_records(records)
{}

// Images share a fixed set of locks by hash, so two of them may wait for one another without need.
// It orders deletes within this process only; between hosts the marker does. Nothing here takes
// two of these locks at once, which could deadlock when two images share one.
std::mutex& Claims::lockOf(std::string_view image)
{
    return m_imageLocks[std::hash<std::string_view>()(image) % m_imageLocks.size()];
}

// Makes the codes, starts both record writes on threads of their own and commits the image
// meanwhile. The secret goes back to the caller in Made, and only its hash is written. If the
// commit fails, the records are taken back.
std::variant<Claims::Made, HostError> Claims::store(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                                    const std::optional<std::string>& user)
{
    // Copied now, since ingest is moved into the commit below while the id is still needed after
    // it.
    const std::string id = ingest->id();
    if (const auto failed = ingest->error())
        return *failed;
    const auto claim = ClaimCodes::newId();
    const auto secret = ClaimCodes::newSecret();
    if (!claim || !secret)
        return HostError{500, "无法生成删除密钥"};
    Made made{storedName(id, type), *claim, *secret};
    // One reading of the clock for both the record and the owner's key: `removeRecord` builds that
    // key again from the record's made line, so the two must agree.
    const long long now = unixNow();
    // A user's name is one line of the password file, so it fits a line here.
    const bool owned = user && !user->empty() && user->find('\n') == std::string::npos;
    const std::string record = "image " + made.name + "\nsecret " + ClaimCodes::hashOf(*secret) + "\nmade "
                               + std::to_string(now) + "\n" + (owned ? "user " + *user + "\n" : std::string());
    const std::string ownerKey = owned ? ownedKey(*user, now, *claim) : std::string();
    // With OnlyIfNew, false means that the key was already there, which for a fresh id is an error
    // rather than something to overwrite.
    const auto written = [](const std::variant<bool, HostError>& put) -> std::optional<HostError> {
        if (const auto* failed = std::get_if<HostError>(&put))
            return *failed;
        if (!std::get<bool>(put)) // 128 random bits met another's
            return HostError{500, "无法生成删除密钥"};
        return std::nullopt;
    };
    // Both records at once, and at once with what the store does before the image becomes visible (on S3, a read of
    // the block list), so that a claim costs an upload little more than one small write.
    auto claimWrite = std::async(std::launch::async, [&]() -> std::optional<HostError> {
        // The owner's index first: a claim is never there without it, so its owner always sees it.
        if (owned)
            if (auto failed = written(m_records.put(ownerKey, {}, Records::Write::OnlyIfNew)))
                return failed;
        return written(m_records.put(claimKey(*claim), record, Records::Write::OnlyIfNew));
    });
    auto indexWrite = std::async(std::launch::async, [&]() -> std::optional<HostError> {
        if (auto failed = written(m_records.put(heldKey(id, *claim), {}, Records::Write::OnlyIfNew)))
            return failed;
        // After the index record: a delete whose marker comes later sees it.
        return waitOutDeletes(id, std::chrono::steady_clock::now() + kDeleteWait);
    });
    std::optional<HostError> recordsFailed;
    bool joined = false;
    // Runs from the commit's callback or after the commit, whichever comes first; the flag is
    // needed because a future gives its value only once. Both futures are waited for before a
    // failure is chosen, so that neither write is still under way when the records are removed.
    const auto join = [&] {
        if (joined)
            return;
        joined = true;
        auto first = claimWrite.get();
        auto second = indexWrite.get();
        recordsFailed = first ? std::move(first) : std::move(second);
    };
    const CommitClaim ready{[&] {
        join();
        return recordsFailed;
    }};
    auto stored = m_store.commit(std::move(ingest), type, &ready);
    // The commit may have failed before it asked for the records; the threads must still end
    // before the cleanup.
    join();
    if (auto* failed = std::get_if<HostError>(&stored)) {
        // Nothing was stored for this claim: it goes, as far as it was written.
        m_records.remove(heldKey(id, *claim));
        m_records.remove(claimKey(*claim));
        if (owned)
            m_records.remove(ownerKey);
        return *failed;
    }
    return made;
}

// Returns nothing once no marker stands in the way, either because it is gone or because it was
// stale and has been removed. Another caller may set a new one right after, so this gives no hold
// on the image.
std::optional<HostError> Claims::waitOutDeletes(const std::string& image, std::chrono::steady_clock::time_point until)
{
    const std::string key = markerKey(image);
    for (;;) {
        auto marker = m_records.get(key);
        if (auto* failed = std::get_if<HostError>(&marker))
            return *failed;
        const auto& value = std::get<std::optional<std::string>>(marker);
        if (!value || staleMarker(key, *value))
            return std::nullopt;
        // Gives up when the next poll would fall past the deadline, rather than sleeping through
        // it. The marker is still read at least once, even if the deadline has already passed.
        if (std::chrono::steady_clock::now() + kMarkerPoll > until)
            return HostError{503, "这张图片正在被删除，请稍后再试"};
        std::this_thread::sleep_for(kMarkerPoll);
    }
}

// True only when the marker was too old and its removal worked. If the removal fails it counts as
// still there, and the caller goes on polling.
bool Claims::staleMarker(const std::string& key, std::string_view value)
{
    long long at = 0;
    try {
        at = std::stoll(field(value, "made"));
    } catch (...) {
        at = 0; // unreadable: as old as can be
    }
    // With at left at 0 the age is the whole Unix time, far past any limit meant for a delete, so
    // an unreadable marker goes.
    if (unixNow() - at <= kStaleMarker.count())
        return false;
    std::fprintf(stderr, "brenvast-host: removing %s, left by a delete that did not end\n", key.c_str());
    return !m_records.remove(key);
}

// Takes the marker for this delete. The write succeeds only when no marker is there, so of several
// hosts one wins; the others wait and try again, all rounds sharing one deadline.
std::optional<HostError> Claims::mark(const std::string& image, std::string_view claim)
{
    const std::string key = markerKey(image);
    const std::string value = "made " + std::to_string(unixNow()) + "\nclaim " + std::string(claim) + "\n";
    const auto until = std::chrono::steady_clock::now() + kDeleteWait;
    for (;;) {
        const auto put = m_records.put(key, value, Records::Write::OnlyIfNew);
        if (const auto* failed = std::get_if<HostError>(&put))
            return *failed;
        if (std::get<bool>(put))
            return std::nullopt;
        // That the marker went away does not mean it is ours: the loop must win the write itself.
        if (auto failed = waitOutDeletes(image, until))
            return failed;
    }
}

// Three outcomes: an error when the records could not be read or the image's name is damaged, an
// empty optional for an unknown claim, or the record.
std::variant<std::optional<Claims::Record>, HostError> Claims::read(std::string_view claim) const
{
    // Checked before a key is built, so that text from outside, with a '/' in it for example,
    // cannot name some other record.
    if (!ClaimCodes::isId(claim))
        return std::optional<Record>();
    auto got = m_records.get(claimKey(claim));
    if (auto* failed = std::get_if<HostError>(&got))
        return *failed;
    const auto& value = std::get<std::optional<std::string>>(got);
    if (!value)
        return std::optional<Record>();
    // In the order of Record's fields; made is filled in below, since its text may not be a
    // number.
    Record record{field(*value, "image"), field(*value, "secret"), field(*value, "user"), 0};
    try {
        record.made = std::stoll(field(*value, "made"));
    } catch (...) {
        record.made = 0;
    }
    // The callers take the value of splitName without a check and rely on this one.
    if (!splitName(record.name))
        return HostError{500, "删除记录已损坏"};
    return std::optional(std::move(record));
}

std::variant<std::optional<Claims::Found>, HostError> Claims::find(std::string_view claim) const
{
    auto got = read(claim);
    if (auto* failed = std::get_if<HostError>(&got))
        return *failed;
    const auto& record = std::get<std::optional<Record>>(got);
    if (!record)
        return std::optional<Found>();
    return std::optional(Found{record->name, m_store.isBlocked(splitName(record->name)->first)});
}

HostError Claims::remove(std::string_view claim, std::string_view secret)
{
    auto got = read(claim);
    if (auto* failed = std::get_if<HostError>(&got))
        return *failed;
    const auto& record = std::get<std::optional<Record>>(got);
    if (!record)
        return {404, kUnknown};
    if (!ClaimCodes::matches(secret, record->secretHash))
        return {403, kWrongSecret};
    return removeRecord(claim, *record);
}

HostError Claims::removeOwned(std::string_view claim, const std::string& user)
{
    auto got = read(claim);
    if (auto* failed = std::get_if<HostError>(&got))
        return *failed;
    const auto& record = std::get<std::optional<Record>>(got);
    if (!record)
        return {404, kUnknown};
    // A claim made without a login has an empty user, which would otherwise equal an empty name
    // passed in.
    if (record->user.empty() || record->user != user)
        return {403, kNotYours};
    return removeRecord(claim, *record);
}

// Pages count from 0, newest first. Page 2 walks two full lists of keys, each starting after the
// last key of the one before, and returns the third.
std::variant<std::vector<Claims::Upload>, HostError> Claims::uploadsOf(const std::string& user, std::size_t page) const
{
    if (page >= kMaxPages)
        return HostError{400, "页码超出范围"};
    // Keys are walked to the page's start: a bounded walk, kMaxPages pages at most.
    const std::string prefix = userPrefix(user);
    std::string after;
    for (std::size_t skipped = 0; skipped < page; ++skipped) {
        auto listed = m_records.list(prefix, kPageSize, after);
        if (auto* failed = std::get_if<HostError>(&listed))
            return *failed;
        const auto& keys = std::get<std::vector<std::string>>(listed);
        // A short list was the last one, so the page asked for lies past the end: empty, not an
        // error.
        if (keys.size() < kPageSize)
            return std::vector<Upload>();
        after = keys.back();
    }
    auto listed = m_records.list(prefix, kPageSize, after);
    if (auto* failed = std::get_if<HostError>(&listed))
        return *failed;
    std::vector<Upload> uploads;
    for (const std::string& key : std::get<std::vector<std::string>>(listed)) {
        // "<10 digits>-<claim>": a claim's own letters may hold '-' too.
        constexpr std::size_t kTimePart = 11;
        // Ten digits and a '-' make 11, then the 22 of the claim; a key of another length is
        // passed over.
        if (key.size() != prefix.size() + kTimePart + ClaimCodes::kIdLength)
            continue;
        const std::string claim = key.substr(prefix.size() + kTimePart);
        auto got = read(claim);
        if (auto* failed = std::get_if<HostError>(&got))
            return *failed;
        const auto& record = std::get<std::optional<Record>>(got);
        // Skipped entries are not made up for, so a page may hold fewer than kPageSize uploads
        // while more follow.
        if (!record || record->user != user)
            continue; // an index record whose claim went between the two writes of a delete
        uploads.push_back({claim, record->name, record->made});
    }
    return uploads;
}

// The part both ways of deleting share, entered once the right to delete has been checked. It
// takes the local lock, then the marker, deletes, and removes the marker whatever the outcome, so
// that waiting uploads need not sit until it is stale.
HostError Claims::removeRecord(std::string_view claim, const Record& record)
{
    const auto [image, type] = *splitName(record.name);
    // The records stay as they are here: a claim cannot undo or tidy away a takedown.
    if (m_store.isBlocked(image))
        return {410, kTakenDown};
    // Before the marker, so that deletes in this process queue here instead of polling for each
    // other's markers.
    const std::lock_guard turn(lockOf(image));
    if (auto failed = mark(image, claim))
        return *failed;
    HostError outcome = deleteHeld(image, type, claim, std::chrono::steady_clock::now());
    // A leftover index record is skipped when listed: the delete is done either way.
    if (outcome.status == 200 && !record.user.empty())
        if (const auto failed = m_records.remove(ownedKey(record.user, record.made, claim)))
            std::fprintf(stderr, "brenvast-host: cannot remove a user's index of claim %.*s (%s)\n",
                         static_cast<int>(claim.size()), claim.data(), failed->message.c_str());
    if (const auto failed = m_records.remove(markerKey(image)))
        std::fprintf(stderr, "brenvast-host: cannot remove %s (%s); it goes when it is stale\n",
                     markerKey(image).c_str(), failed->message.c_str());
    return outcome;
}

// Must run with the marker held. It erases the image only when no other claim holds it and the
// store has it marked as claimed, then removes this claim's own records in either case.
HostError Claims::deleteHeld(const std::string& image, const ImageType& type, std::string_view claim,
                             std::chrono::steady_clock::time_point marked)
{
    // Besides this claim and the marker, one more is enough to keep the image.
    auto listed = m_records.list(imagePrefix(image), 3);
    if (auto* failed = std::get_if<HostError>(&listed))
        return *failed;
    bool others = false;
    // A list of this claim and the marker leaves others false; a third key must belong to another
    // claim.
    for (const std::string& key : std::get<std::vector<std::string>>(listed))
        others = others || (key != heldKey(image, claim) && key != markerKey(image));
    bool kept = false;
    if (!others) {
        auto mark = m_store.claimMark(image, type);
        if (auto* failed = std::get_if<HostError>(&mark))
            return *failed;
        // Unmarked bytes stay although no other claim holds them; the claim still goes, and the
        // answer says so with kKeptOlder.
        kept = std::get<Store::ClaimMark>(mark) == Store::ClaimMark::Unmarked;
        if (std::get<Store::ClaimMark>(mark) == Store::ClaimMark::Marked) {
            // Past this, another host may take the marker for stale: nothing may be deleted under it.
            if (std::chrono::steady_clock::now() - marked > kMarkerHold)
                return unavailable();
            if (auto failed = m_store.erase(image, type))
                return *failed;
            // Its thumbnail goes with it.
            if (const auto failed = Thumbnails::forget(m_records, image))
                std::fprintf(stderr, "brenvast-host: cannot remove the thumbnail of %s (%s)\n", image.c_str(),
                             failed->message.c_str());
        }
    }
    // The bytes went first: a crash from here leaves the claim, whose retry ends the job.
    if (auto failed = m_records.remove(heldKey(image, claim)))
        return *failed;
    // Last, since `read` finds a claim by this record: until it goes, the same link can ask again.
    if (auto failed = m_records.remove(claimKey(claim)))
        return *failed;
    return {200, kept ? kKeptOlder : kDeleted};
}
