#pragma once

#include "image/Thumbnailer.h"
#include "store/Store.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class Records;

// The thumbnails of stored images, kept as records beside them ("thumbs/<id>.webp"), so that every host on a store
// makes each once and all serve the same bytes. One that cannot be decoded is remembered as such, so that requests
// for it do not decode it again; one refused for its size or its time is not, since limits and load change.
class Thumbnails {
public:
    // A thumbnail as kept: its WebP bytes, shared with the answers that send them.
    using Kept = std::shared_ptr<const std::string>;
    // A caller that finds this id's thumbnail being made waits for it at most this long before it is told to try
    // again: the maker's own time limit, and then its store calls.
    static constexpr std::chrono::seconds kFollowerWait{60};

    Thumbnails(const Store& store, Records& records, ThumbnailLimits limits);

    // The record a thumbnail is kept in.
    static std::string keyOf(std::string_view id);
    // What a request for the thumbnail of an image of this type is told when it has none (415), or nothing.
    static std::optional<HostError> refusalOf(const ImageType& type);

    // The kept thumbnail; a null one when none is kept yet; a failure when the records cannot be read now (503), or
    // when the image is known not to decode.
    std::variant<Kept, HostError> find(std::string_view id) const;
    // Makes the thumbnail of the stored image and keeps it, unless another host kept one first (then that one is
    // given). One make runs at a time for an id on this host; calls for the same id meanwhile wait for its outcome.
    std::variant<Kept, HostError> make(std::string_view id, const ImageType& type);
    // Whether a make of this id runs on this host now, so that a caller knows it will only wait.
    bool making(std::string_view id) const;

    // Deletes the thumbnail of a removed image. What delete links and `remove` call after the image is gone.
    static std::optional<HostError> forget(Records& records, std::string_view id);

    // For /metrics: thumbnails made here, those another host kept first, and those that could not be made.
    std::string metricsText() const;

private:
    using Outcome = std::variant<Kept, HostError>;
    Outcome makeAndKeep(std::string_view id, const ImageType& type);

    const Store& m_store;
    Records& m_records;
    const Thumbnailer m_thumbnailer;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_future<Outcome>, std::less<>> m_making;
    std::atomic<std::uint64_t> m_made{0};
    std::atomic<std::uint64_t> m_keptElsewhere{0};
    std::atomic<std::uint64_t> m_failed{0};
};
