#pragma once

#include "HttpRequest.h"

#include <QNetworkAccessManager>
#include <QThread>

#include <memory>
#include <utility>

class HttpCall;

// A QNetworkAccessManager on a network thread, whose event loop does nothing else. Qt's HTTP thread takes a
// request body from the manager's thread one small piece at a time, each one asked for and answered through both
// event loops; a window's thread answers between its own events, which made a large upload many times slower than
// the socket allows (under Wine most of all).
//
// Calls started here live on that thread: their signals reach other threads queued, and abort() may be called from
// any thread. A slot that must answer before the request goes on (a login) is connected blocking; it must never
// wait for the network thread in turn.
class NetworkThread {
public:
    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Lives on the network thread: connect to it, but call it only through run().
    QNetworkAccessManager& network() { return *m_network; }

    // Runs a function on the network thread and waits for it to return.
    template <typename Function> void run(Function function)
    {
        QMetaObject::invokeMethod(m_network, std::move(function), Qt::BlockingQueuedConnection);
    }

    struct Deleter {
        void operator()(HttpCall* call) const;
    };
    using Call = std::unique_ptr<HttpCall, Deleter>;

    // A call not yet sent, already on the network thread: connect to its signals, then send() it.
    Call prepare(HttpRequest request);
    void send(HttpCall& call);

private:
    QThread& m_thread;
    QNetworkAccessManager* m_network;
};
