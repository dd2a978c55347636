#include "store/Thumbnails.h"

#include "store/Records.h"

#include <unistd.h>

#include <cerrno>

namespace {
// A kept thumbnail's record fits the records' values.
static_assert(Thumbnailer::kMaxBytes <= Records::kMaxValueBytes);

constexpr std::string_view kKeyPrefix = "thumbs/";
constexpr std::string_view kKeySuffix = ".webp";
// What the record of an image that does not decode holds instead of a WebP, which starts with "RIFF".
constexpr std::string_view kUnreadableMark = "unreadable";

// Reads from a stored image this many bytes at a time when it has to be read in pieces.
constexpr std::size_t kReadBlock = 256 * 1024;

const HostError kUnreadable{422, "图片无法解码，不能生成缩略图"};

HostError failureOf(Thumbnail::Outcome outcome)
{
    switch (outcome) {
    case Thumbnail::Outcome::Unsupported:
        return {415, "这种图片没有缩略图（只有 JPEG、PNG、GIF、WebP 和 BMP 有）"};
    case Thumbnail::Outcome::TooManyPixels:
        return {422, "图片像素过多，不生成缩略图"};
    case Thumbnail::Outcome::TooSlow:
        return {503, "生成缩略图超时，请稍后再试"};
    case Thumbnail::Outcome::Unreadable:
    case Thumbnail::Outcome::Made:
        break;
    }
    return kUnreadable;
}

// A stored image's bytes in memory, however the store hands them out; nothing when they cannot be read whole.
std::shared_ptr<const std::string> bytesOf(StoredImage& image)
{
    if (image.bytes)
        return image.bytes;
    auto bytes = std::make_shared<std::string>();
    bytes->resize(image.size);
    std::uint64_t done = 0;
    if (image.fd) {
        while (done < image.size) {
            const ssize_t got = ::pread(image.fd.get(), bytes->data() + done, image.size - done, off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return nullptr;
            done += std::uint64_t(got);
        }
        return bytes;
    }
    if (!image.reader || !image.reader->start(0, image.size))
        return nullptr;
    while (done < image.size) {
        const long got =
            image.reader->read(done, bytes->data() + done, std::min<std::uint64_t>(kReadBlock, image.size - done));
        if (got <= 0)
            return nullptr;
        done += std::uint64_t(got);
    }
    return bytes;
}
} // namespace

Thumbnails::Thumbnails(const Store& store, Records& records, ThumbnailLimits limits)
    : m_store(store)
    , m_records(records)
    , m_thumbnailer(limits)
{}

std::string Thumbnails::keyOf(std::string_view id)
{
    return std::string(kKeyPrefix) + std::string(id) + std::string(kKeySuffix);
}

std::optional<HostError> Thumbnails::refusalOf(const ImageType& type)
{
    if (Thumbnailer::supports(type.extension))
        return std::nullopt;
    return failureOf(Thumbnail::Outcome::Unsupported);
}

std::variant<Thumbnails::Kept, HostError> Thumbnails::find(std::string_view id) const
{
    auto got = m_records.get(keyOf(id));
    if (std::holds_alternative<HostError>(got))
        return HostError{503, kStoreUnavailable};
    auto& value = std::get<std::optional<std::string>>(got);
    if (!value)
        return Kept();
    if (*value == kUnreadableMark)
        return kUnreadable;
    return std::make_shared<const std::string>(std::move(*value));
}

bool Thumbnails::making(std::string_view id) const
{
    const std::lock_guard lock(m_mutex);
    return m_making.find(id) != m_making.end();
}

std::variant<Thumbnails::Kept, HostError> Thumbnails::make(std::string_view id, const ImageType& type)
{
    std::promise<Outcome> promise;
    std::shared_future<Outcome> running;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto found = m_making.find(id); found != m_making.end())
            running = found->second;
        else
            m_making.emplace(std::string(id), promise.get_future().share());
    }
    if (running.valid()) {
        if (running.wait_for(kFollowerWait) != std::future_status::ready)
            return HostError{503, "缩略图正在生成，请稍后再试"};
        return running.get();
    }
    Outcome outcome = HostError{500, "服务器内部错误"};
    try {
        outcome = makeAndKeep(id, type);
    } catch (...) {
    }
    promise.set_value(outcome);
    const std::lock_guard lock(m_mutex);
    m_making.erase(m_making.find(id));
    return outcome;
}

Thumbnails::Outcome Thumbnails::makeAndKeep(std::string_view id, const ImageType& type)
{
    // Another host may have kept it since this one looked.
    Outcome kept = find(id);
    if (std::holds_alternative<HostError>(kept) || std::get<Kept>(kept))
        return kept;
    std::optional<HostError> failure;
    std::optional<StoredImage> image = m_store.open(id, type, &failure);
    if (failure)
        return HostError{503, kStoreUnavailable};
    if (!image)
        return HostError{404, "没有这张图片"};
    const std::shared_ptr<const std::string> bytes = bytesOf(*image);
    if (!bytes)
        return HostError{503, kStoreUnavailable};
    image.reset();
    Thumbnail thumbnail = m_thumbnailer.make(*bytes);
    if (thumbnail.outcome != Thumbnail::Outcome::Made) {
        ++m_failed;
        // What does not decode now never will; the rest may, under other limits or less load.
        if (thumbnail.outcome == Thumbnail::Outcome::Unreadable)
            m_records.put(keyOf(id), kUnreadableMark, Records::Write::OnlyIfNew);
        return failureOf(thumbnail.outcome);
    }
    auto made = std::make_shared<const std::string>(std::move(thumbnail.webp));
    const auto put = m_records.put(keyOf(id), *made, Records::Write::OnlyIfNew);
    if (std::holds_alternative<HostError>(put))
        return HostError{503, kStoreUnavailable};
    if (!std::get<bool>(put)) {
        // Another host was first: its thumbnail is the one every host serves.
        ++m_keptElsewhere;
        Outcome theirs = find(id);
        if (std::holds_alternative<HostError>(theirs) || std::get<Kept>(theirs))
            return theirs;
        return made;
    }
    ++m_made;
    // A removal blocks the id before it deletes the image and then its thumbnail: one that deleted the thumbnail
    // before it was kept shows in the list as it is now (the host's own copy of the list may be a second old, and the
    // image still in its memory), and the thumbnail goes again.
    const std::optional<bool> blocked = m_store.isBlockedNow(id);
    if (!blocked || *blocked) {
        forget(m_records, id);
        return blocked ? HostError{410, "图片已被删除"} : HostError{503, kStoreUnavailable};
    }
    return made;
}

std::optional<HostError> Thumbnails::forget(Records& records, std::string_view id)
{
    return records.remove(keyOf(id));
}

std::string Thumbnails::metricsText() const
{
    return "# HELP brenvast_thumbnails_total Thumbnails asked of this host to make, by outcome: made and kept, kept "
           "first by another host on the store, or not made.\n"
           "# TYPE brenvast_thumbnails_total counter\n"
           "brenvast_thumbnails_total{outcome=\"made\"} "
           + std::to_string(m_made) + "\nbrenvast_thumbnails_total{outcome=\"kept_elsewhere\"} "
           + std::to_string(m_keptElsewhere) + "\nbrenvast_thumbnails_total{outcome=\"failed\"} "
           + std::to_string(m_failed) + "\n";
}
