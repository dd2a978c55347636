/*
 * Answers a request for one stored image by splitting the path into id and extension, opening the
 * file through the store and filling in an Answer. The headers are set once and shared by the 200,
 * 206, 304 and 416 answers. If-None-Match is checked before Range, so a client that already holds
 * the image gets 304 even when it asked for a part.
 */
#include "ImageRoute.h"

#include "ByteRange.h"
#include "Request.h"

#include <microhttpd.h>

namespace {
std::string_view trimmed(std::string_view text)
{
    // The cast matters where char is signed: a byte above 0x7F would be negative there and count
    // as blank.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}
} // namespace

Answer serveImage(const Request& request, const Store& store)
{
    // Drops "/i/", so the path must have at least three characters; substr throws on a shorter
    // one.
    const std::string_view name = std::string_view(request.path).substr(3);
    const std::size_t dot = name.rfind('.');
    const auto type = dot == std::string_view::npos ? std::nullopt : imageTypeOfExtension(name.substr(dot + 1));
    std::optional<StoredImage> image;
    if (type)
        image = store.open(name.substr(0, dot), *type);
    if (!image)
        return Answer::error({404, "没有这张图片"});

    Answer answer;
    answer.contentType = type->mediaType;
    const std::string etag = "\"" + std::string(name.substr(0, dot)) + "\"";
    answer.headers = {
        {MHD_HTTP_HEADER_ETAG, etag},
        {MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=31536000, immutable"},
        {"Content-Security-Policy", "default-src 'none'"},
        {MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes"},
    };
    if (const char* match = request.header(MHD_HTTP_HEADER_IF_NONE_MATCH)) {
        const std::string_view tags(match);
        // The quotes in etag keep an id from matching inside a longer one, and a plain search also
        // finds it in a list or behind W/.
        if (trimmed(tags) == "*" || tags.find(etag) != std::string_view::npos) {
            answer.status = 304;
            return answer;
        }
    }

    answer.length = image->size;
    if (const char* header = request.header(MHD_HTTP_HEADER_RANGE)) {
        const ByteRange range = parseByteRange(header, image->size);
        if (range.kind == ByteRange::Kind::Unsatisfiable) {
            answer.status = 416;
            answer.contentType = "text/plain";
            answer.length = 0;
            answer.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(image->size));
            return answer;
        }
        if (range.kind == ByteRange::Kind::Part) {
            answer.offset = range.first;
            // last is inclusive: bytes 0 to 499 make a length of 500.
            answer.length = range.last - range.first + 1;
            answer.status = 206;
            answer.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes " + std::to_string(range.first) + "-"
                                                                           + std::to_string(range.last) + "/"
                                                                           + std::to_string(image->size));
        }
    }
    answer.file = std::move(image->fd);
    return answer;
}
