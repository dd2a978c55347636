#pragma once

#include "http/Answer.h"
#include "http/Route.h"

class Access;
class Store;
class StoreCalls;
struct Request;

// GET and HEAD of /i/<id>.<ext>: a stored image with its validators, one byte range, and caching for cacheMaxAge
// seconds.
class ImageRoute : public Route {
public:
    // How long browsers and caches may keep an image: its bytes never change, but a takedown reaches a cache only
    // when its copy expires, so operators who need takedowns to reach caches quickly set it shorter.
    static constexpr unsigned kDefaultCacheMaxAge = 31'536'000;

    ImageRoute(const Store& store, StoreCalls& calls, const Access& access, unsigned cacheMaxAge);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;

private:
    Answer serve(const Request& request) const;
    // Whether serving the request would wait on the store's network, so that it should not run on a serving thread.
    bool waitsOnStore(const Request& request) const;

    const Store& m_store;
    StoreCalls& m_calls;
    const Access& m_access;
    const unsigned m_cacheMaxAge;
};
