#include "routes/ImageRoute.h"

#include "access/Access.h"
#include "http/ByteRange.h"
#include "http/EntityTag.h"
#include "http/HttpText.h"
#include "http/Request.h"
#include "http/StoreCalls.h"

#include <microhttpd.h>

namespace {
// The id and type that /i/<id>.<ext> names; no type for a name without a known extension.
std::pair<std::string_view, std::optional<ImageType>> imageOf(const Request& request)
{
    const std::string_view name = std::string_view(request.path).substr(3);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {name, std::nullopt};
    return {name.substr(0, dot), imageTypeOfExtension(name.substr(dot + 1))};
}
} // namespace

ImageRoute::ImageRoute(const Store& store, StoreCalls& calls, const Access& access, unsigned cacheMaxAge)
    : Route("image")
    , m_store(store)
    , m_calls(calls)
    , m_access(access)
    , m_cacheMaxAge(cacheMaxAge)
{}

bool ImageRoute::matches(const Request& request) const
{
    return request.isRead() && request.path.rfind("/i/", 0) == 0;
}

std::optional<Answer> ImageRoute::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    auto serving = [this, &request] { return serve(request); };
    return waitsOnStore(request) ? m_calls.run(request, serving) : serving();
}

bool ImageRoute::waitsOnStore(const Request& request) const
{
    const auto [id, type] = imageOf(request);
    return type && m_store.waitsToOpen(id, *type) && !m_store.isBlocked(id);
}

Answer ImageRoute::serve(const Request& request) const
{
    const auto [id, type] = imageOf(request);
    if (type && m_store.isBlocked(id))
        return Answer::error({410, "图片已被删除"});
    std::optional<StoredImage> image;
    std::optional<HostError> failure;
    // A HEAD or a 304 sends no bytes, and a range only some: a remote store is then asked for no more than that.
    const char* tags = request.header(MHD_HTTP_HEADER_IF_NONE_MATCH);
    const char* ifMatch = request.header(MHD_HTTP_HEADER_IF_MATCH);
    const char* rangeHeader = request.header(MHD_HTTP_HEADER_RANGE);
    // A range that will be sent as asked (no condition may turn it into a 304, a 412 or the whole image) is asked of
    // the store with its bytes.
    const char* ifRange = request.header(MHD_HTTP_HEADER_IF_RANGE);
    const std::optional<RangeStart> part =
        rangeHeader && !request.isHead() && !tags && !ifMatch && !ifRange ? rangeStartOf(rangeHeader) : std::nullopt;
    if (type && part)
        image = m_store.describePart(id, *type, WantedBytes{part->first, part->last}, &failure);
    else if (type && (request.isHead() || tags || ifMatch || rangeHeader))
        image = m_store.describe(id, *type, &failure);
    else if (type)
        image = m_store.open(id, *type, &failure);
    if (failure)
        return Answer::unavailable(*failure);
    if (!image)
        return Answer::error({404, "没有这张图片"});

    Answer answer;
    answer.contentType = type->mediaType;
    const std::string etag = "\"" + std::string(id) + "\"";
    answer.headers = {
        {MHD_HTTP_HEADER_ETAG, etag},
        {MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=" + std::to_string(m_cacheMaxAge) + ", immutable"},
        {"Content-Security-Policy", "default-src 'none'"},
        {MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes"},
    };
    // The whole file; a 304 announces the length a 200 would have, and libmicrohttpd sends no body with it.
    answer.length = image->size;
    answer.file = std::move(image->fd);
    answer.reader = std::move(image->reader);
    answer.shared = std::move(image->bytes);
    // If-Match comes first (RFC 9110, 13.2.2): "*" or a strong match of the one tag an image ever has.
    if (ifMatch && withoutOws(ifMatch) != "*" && !entityTagListMatches(ifMatch, etag, true)) {
        Answer refused;
        refused.status = 412;
        refused.contentType = "text/plain";
        return refused;
    }
    if (tags && entityTagListMatches(tags, etag, false)) {
        answer.status = 304;
        return answer;
    }

    // A streamed answer's first bytes are asked for here, where the wait is off the serving threads, and not at its
    // first read, which is on them.
    const auto started = [&](Answer sent) {
        if (sent.reader && !request.isHead() && !sent.reader->start(sent.offset, sent.offset + sent.length))
            return Answer::unavailable({503, kStoreUnavailable});
        return sent;
    };
    // If-Range with another tag, or with a date (no Last-Modified is ever sent), asks for the whole image.
    if (!rangeHeader || (ifRange && !entityTagListMatches(ifRange, etag, true)))
        return started(std::move(answer));
    const ByteRange range = parseByteRange(rangeHeader, image->size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        Answer refused;
        refused.status = 416;
        refused.contentType = "text/plain";
        refused.headers = {{MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(image->size)}};
        return refused;
    }
    if (range.kind == ByteRange::Kind::Part) {
        answer.status = 206;
        // A part of an image that was not read whole may not be its name's: sent, but for no cache to keep.
        for (auto& [name, value] : answer.headers)
            if (!image->checked && name == MHD_HTTP_HEADER_CACHE_CONTROL)
                value = "no-store";
        answer.offset = range.first;
        answer.length = range.last - range.first + 1;
        answer.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes " + std::to_string(range.first) + "-"
                                                                       + std::to_string(range.last) + "/"
                                                                       + std::to_string(image->size));
    }
    return started(std::move(answer));
}
