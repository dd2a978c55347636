#pragma once

#include "http/Answer.h"
#include "http/JobPool.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct MHD_Connection;

struct Request;
struct WaitSlot;

// What the serving thread does once a suspended connection is back: the answer, or nothing when the request goes on
// (a login that passed goes on to its body; a fetched image goes on to the store, and may wait again).
using Resumed = std::function<std::optional<Answer>(Request&)>;

// The one way off the serving threads for work that waits: a password check, a store call, a network fetch, the
// metadata taken out of an upload. The request's connection is suspended, the work runs on the named pool, its outcome
// goes into the request's one slot, and the connection is resumed for the serving thread to carry on with it. The
// host's thread pools are these.
class WaitingWork {
public:
    enum class Pool { Logins, Store, Fetches, Images };
    // Each pool's threads, and how many more calls may queue for them before the rest are told the pool is full.
    struct Size {
        unsigned threads;
        unsigned maxQueued;
    };
    // Password checks at once: each takes a whole core while it runs. Its queue is an option.
    static constexpr unsigned kLoginThreads = 2;
    // Object store calls that may wait at once, and queue.
    static constexpr Size kStore{48, 128};
    // Network fetches at once; a fetch may take up to a minute, so none queues behind another.
    static constexpr Size kFetches{64, 0};
    // Images read through for their metadata: work for a core each. Each queued one holds only its temporary file.
    static constexpr Size kImages{2, 64};

    enum class Started { Suspended, Full, NoThread };

    // failFetchThreads: for tests, this many fetch thread starts fail.
    WaitingWork(unsigned maxQueuedLogins, unsigned failFetchThreads = 0);

    // Suspends the request's connection and runs work on the pool; what work returns is called on a serving thread
    // once the connection is back. givenUp is called instead when the host stops before the work could run. Nothing
    // is suspended unless this says Suspended.
    Started suspend(Pool pool, Request& request, std::function<Resumed()> work, Resumed givenUp);
    // The request's connection is back from work that waited: what it left, to be called now.
    static Resumed takeResult(Request& request);

    // Work that is queued or running on the pool.
    int busy(Pool pool) const { return m_pools[std::size_t(pool)]->busy(); }

    // Brings every suspended connection back: work that waits gives up at once, and running work has until the
    // deadline. Work that still runs then gives up too: its connection comes back now, and its outcome, when it comes,
    // goes nowhere. False when some still runs.
    bool stop(std::chrono::steady_clock::time_point deadline);

private:
    std::array<std::unique_ptr<JobPool>, 4> m_pools;
    std::mutex m_slotsMutex;
    std::vector<std::weak_ptr<WaitSlot>> m_slots; // of suspended connections, for a stop
};

// The request's slot for work that waits: filled once, by the work or by a stop that cannot wait for it, and then
// the connection is resumed.
struct WaitSlot {
    MHD_Connection* connection = nullptr;
    Resumed givenUp;
    Resumed resumed;

    // Fills the slot and resumes the connection, unless that was done already: false then, and resumed goes nowhere.
    bool handBack(Resumed resumed);

private:
    std::mutex m_mutex;
    bool m_handedBack = false;
};
