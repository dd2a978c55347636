#pragma once

#include "base/UniqueFd.h"
#include "image/ImageSniffer.h"
#include "store/Store.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a route answers: a status, headers and either a body in memory or a part of a file sent straight from its
// descriptor. The server turns it into a libmicrohttpd response.
struct Answer {
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set instead of a body: send [offset, offset + length) of this file, or pull it from this reader, or send it from
    // these bytes, which others may share.
    UniqueFd file;
    std::unique_ptr<ImageStream> reader;
    std::shared_ptr<const std::string> shared;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    // When a client that is told to wait (busy, a rate, a store down) may try again, unless it is told otherwise.
    static constexpr std::chrono::seconds kRetryAfter{5};

    // The JSON error reply: {"code": status, "msg": message}.
    static Answer error(const HostError& error);
    // The same for a refusal that passes (503, 429): with when to try again (Retry-After).
    static Answer retryLater(const HostError& error, std::chrono::seconds after = kRetryAfter);
    // The same for a 503 from a store that cannot answer now, and for no cache to keep.
    static Answer unavailable(const HostError& error);
    // A successful upload; the window reads "imgurl", and "delete" when there is a link that deletes the upload; a page
    // or ShareX "thumb" (left out when empty: a type without thumbnails).
    static Answer uploaded(const std::string& link, std::uint64_t size, const ImageType& type,
                           const std::string& deleteLink = {}, const std::string& thumb = {});
};
