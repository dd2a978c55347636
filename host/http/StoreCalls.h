#pragma once

#include "Answer.h"
#include "JobPool.h"

#include <functional>
#include <memory>
#include <optional>

class Store;
struct Request;

// An answer being made off the serving threads; set before its connection is resumed.
struct LaterAnswer {
    std::optional<Answer> answer;
};

// Store calls that wait on a network (an object store's reads and commits) run on threads of their own while their
// connections wait, suspended. A serving thread that waited with them would hold up every other connection it
// serves, the front page and health among them, for as long as the store takes to answer or to time out.
class StoreCalls {
public:
    // Calls that may wait at once, and how many more may queue for them before the rest are answered "busy".
    static constexpr unsigned kThreads = 48;
    static constexpr unsigned kMaxQueued = 128;

    // A store that waits on no network gets no threads: its calls run where they are asked for.
    explicit StoreCalls(const Store& store);
    ~StoreCalls();

    // The answer now, when the call may run here or cannot be queued (503); otherwise nothing: the connection is
    // suspended, and request.later holds the answer once it is resumed.
    std::optional<Answer> run(Request& request, std::function<Answer()> call);
    // Calls that still wait are answered 503; running ones finish.
    void stop();

private:
    std::unique_ptr<JobPool> m_pool;
};
