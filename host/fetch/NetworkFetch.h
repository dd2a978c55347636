#pragma once

#include "fetch/Fetcher.h"
#include "store/Store.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

// A network image as fetched: the downloaded image, or the reason there is none.
struct Fetched {
    std::unique_ptr<Ingest> image;
    std::optional<HostError> failure;
};

// Fetches network images into the store's ingest; a fetch may take up to a minute, so it runs on the fetch pool.
class NetworkFetches {
public:
    NetworkFetches(Store& store, FetchPolicy policy);

    // Runs on a fetch thread: waits on the network for as long as the policy allows.
    Fetched fetch(const std::string& address) const;
    // Running fetches give up, so that their connections can finish.
    void cancel() { m_cancel = true; }

private:
    Store& m_store;
    FetchPolicy m_policy;
    std::atomic<bool> m_cancel{false};
};
