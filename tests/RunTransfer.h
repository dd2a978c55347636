#pragma once

#include "Transfer.h"

#include <QSignalSpy>

// Runs a request to its end in the test's event loop and returns what came back.
inline HttpResult runTransfer(HttpRequest request)
{
    const auto transfer = Transfer::start(std::move(request));
    if (!transfer->isFinished()) {
        QSignalSpy done(transfer.get(), &Transfer::finished);
        if (!done.wait(20'000))
            qFatal("transfer did not finish");
    }
    return transfer->result();
}
