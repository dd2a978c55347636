#pragma once

#include "Fetcher.h"
#include "Store.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

struct Request;

// A network image being fetched on a thread of its own while its connection waits, suspended.
class FetchJob {
public:
    ~FetchJob();
    bool done() const { return m_done; }
    // Once done: joins the thread and hands over the downloaded image, or the reason there is none.
    std::unique_ptr<Ingest> takeImage();
    std::optional<HostError> failure() const { return m_failure; }

private:
    friend class NetworkFetches;
    std::thread m_thread;
    std::unique_ptr<Ingest> m_image;
    std::optional<HostError> m_failure;
    std::atomic<bool> m_done{false};
    // Kept until the connection is suspended, so that the thread never resumes it first.
    std::promise<void> m_suspended;
};

// Starts and counts the fetches of network images; a fetch may take up to a minute, so none runs on a server thread.
class NetworkFetches {
public:
    static constexpr int kMaxFetches = 64;

    // failThreads: for tests, this many thread starts fail as they do when the process is out of threads.
    NetworkFetches(Store& store, FetchPolicy policy, unsigned failThreads = 0);

    // Starts fetching the address for the request and suspends its connection until the fetch ends; an error when
    // none can start now.
    std::optional<HostError> start(Request& request, const std::string& address);
    // Running fetches give up, so that their connections can finish.
    void cancel() { m_cancel = true; }
    int running() const { return m_running; }

private:
    Store& m_store;
    FetchPolicy m_policy;
    std::atomic<int> m_running{0};
    std::atomic<bool> m_cancel{false};
    std::atomic<unsigned> m_failThreads;
};
