#pragma once

#include "HttpCall.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>

// Runs a request to its end in the test's event loop and returns what came back.
inline HttpResult runCall(HttpRequest request)
{
    QNetworkAccessManager network;
    const auto call = HttpCall::start(network, std::move(request));
    if (!call->isFinished()) {
        QSignalSpy done(call.get(), &HttpCall::finished);
        if (!done.wait(20'000))
            qFatal("request did not finish");
    }
    return call->result();
}
