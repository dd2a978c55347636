#include "routes/ThumbnailRoute.h"

#include "access/Access.h"
#include "http/EntityTag.h"
#include "http/Request.h"
#include "http/WaitingWork.h"
#include "image/ImageId.h"

#include <microhttpd.h>

namespace {
// The id and type that /thumb/<id>.<ext> names; no type for a name without a known extension or a valid id.
std::pair<std::string, std::optional<ImageType>> imageOf(const Request& request)
{
    const std::string_view name = std::string_view(request.path).substr(ThumbnailRoute::kPrefix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !isImageId(name.substr(0, dot)))
        return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), imageTypeOfExtension(name.substr(dot + 1))};
}

// A thumbnail's bytes never change while its image is stored: its tag is its image's, marked as a thumbnail's.
std::string entityTagOf(const std::string& id)
{
    return "\"thumb-" + id + "\"";
}

Answer busy()
{
    return Answer::unavailable({503, "服务器繁忙，请稍后再试"});
}
} // namespace

ThumbnailRoute::ThumbnailRoute(const Store& store, Thumbnails& thumbnails, WaitingWork& waits, const Access& access,
                               unsigned cacheMaxAge)
    : Route("thumbnail")
    , m_store(store)
    , m_thumbnails(thumbnails)
    , m_waits(waits)
    , m_access(access)
    , m_cacheMaxAge(cacheMaxAge)
{}

bool ThumbnailRoute::matches(const Request& request) const
{
    return request.isRead() && request.path.starts_with(kPrefix);
}

std::optional<Answer> ThumbnailRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    const auto [id, type] = imageOf(request);
    if (!type)
        return Answer::error({404, "没有这张图片"});
    if (m_store.isBlocked(id))
        return Answer::error({410, "图片已被删除"});
    if (const auto refusal = Thumbnails::refusalOf(*type))
        return Answer::error(*refusal);
    if (!m_store.remote())
        return found(request, id, *type, m_thumbnails.find(id));
    // Looked up on the store's pool: an object store answers over the network.
    auto look = [this, id, type = *type]() -> Resumed {
        auto held = std::make_shared<Found>(m_thumbnails.find(id));
        return [this, held, id, type](Request& back) { return found(back, id, type, std::move(*held)); };
    };
    const Resumed givenUp = [](Request&) { return std::optional<Answer>(busy()); };
    if (m_waits.suspend(WaitingWork::Pool::Store, request, std::move(look), givenUp) == WaitingWork::Started::Suspended)
        return std::nullopt;
    return busy();
}

std::optional<Answer> ThumbnailRoute::found(Request& request, const std::string& id, const ImageType& type, Found found)
{
    if (std::holds_alternative<HostError>(found) || std::get<Thumbnails::Kept>(found))
        return answer(request, id, found);
    // None yet: made on the pool for images, where each takes a core; or, when another request makes it already,
    // waited for on the store's pool, which has threads to spare for waiting.
    const auto pool = m_thumbnails.making(id) ? WaitingWork::Pool::Store : WaitingWork::Pool::Images;
    auto make = [this, id, type]() -> Resumed {
        auto held = std::make_shared<Found>(m_thumbnails.make(id, type));
        return [this, held, id](Request& back) { return std::optional<Answer>(answer(back, id, *held)); };
    };
    const Resumed givenUp = [](Request&) { return std::optional<Answer>(busy()); };
    if (m_waits.suspend(pool, request, std::move(make), givenUp) == WaitingWork::Started::Suspended)
        return std::nullopt;
    return busy();
}

Answer ThumbnailRoute::answer(const Request& request, const std::string& id, const Found& found) const
{
    if (const auto* failed = std::get_if<HostError>(&found)) {
        // Not for a cache to keep: a thumbnail may be made later, or the store may answer again.
        Answer refused = failed->status == 503 ? Answer::unavailable(*failed) : Answer::error(*failed);
        if (failed->status != 503)
            refused.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return refused;
    }
    Answer answer;
    answer.contentType = "image/webp";
    answer.headers = {
        {MHD_HTTP_HEADER_ETAG, entityTagOf(id)},
        {MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=" + std::to_string(m_cacheMaxAge) + ", immutable"},
        {"Content-Security-Policy", "default-src 'none'"},
    };
    // The whole thumbnail; a 304 announces the length a 200 would have, and libmicrohttpd sends no body with it.
    const Thumbnails::Kept& kept = std::get<Thumbnails::Kept>(found);
    answer.length = kept->size();
    answer.shared = kept;
    const char* tags = request.header(MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (tags && entityTagListMatches(tags, entityTagOf(id), false))
        answer.status = 304;
    return answer;
}
