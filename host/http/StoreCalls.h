#pragma once

#include "http/Answer.h"
#include "http/WaitingWork.h"

#include <functional>
#include <optional>

class Store;
struct Request;

// Store calls that wait on a network (an object store's reads and commits) run on the store's pool while their
// connections wait, suspended. A serving thread that waited with them would hold up every other connection it
// serves, the front page and health among them, for as long as the store takes to answer or to time out.
class StoreCalls {
public:
    // A store that waits on no network gets no threads: its calls run where they are asked for.
    StoreCalls(const Store& store, WaitingWork& waits);

    // The answer now, when the call may run here or cannot be queued (503); otherwise nothing: the connection is
    // suspended, and resumed with the answer.
    std::optional<Answer> run(Request& request, std::function<Answer()> call);

private:
    const bool m_offThread;
    WaitingWork& m_waits;
};
