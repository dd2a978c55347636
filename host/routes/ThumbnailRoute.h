#pragma once

#include "http/Answer.h"
#include "http/Route.h"
#include "store/Thumbnails.h"

class Access;
class Store;
class WaitingWork;
struct Request;

// GET and HEAD of /thumb/<id>.<ext>: the WebP thumbnail of the image at /i/<id>.<ext>, made on its first request on
// the pool for images and kept in the store, with the image's caching. Many requests for one thumbnail at once make
// it once; one that cannot be made is a JSON error, never a crash.
class ThumbnailRoute : public Route {
public:
    static constexpr std::string_view kPrefix = "/thumb/";

    ThumbnailRoute(const Store& store, Thumbnails& thumbnails, WaitingWork& waits, const Access& access,
                   unsigned cacheMaxAge);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;

private:
    using Found = std::variant<Thumbnails::Kept, HostError>;
    // What was found in the store: the answer, or the thumbnail is made first.
    std::optional<Answer> found(Request& request, const std::string& id, const ImageType& type, Found found);
    // The answer to a request once the thumbnail is found or made, or could not be.
    Answer answer(const Request& request, const std::string& id, const Found& found) const;

    const Store& m_store;
    Thumbnails& m_thumbnails;
    WaitingWork& m_waits;
    const Access& m_access;
    const unsigned m_cacheMaxAge;
};
