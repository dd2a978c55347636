#include "NetworkThread.h"

#include "HttpCall.h"

#include <QCoreApplication>

namespace {
QThread* shared = nullptr;

void stopSharedThread()
{
    shared->quit();
    shared->wait();
    delete shared;
    shared = nullptr;
}

// One thread for the process, ended with the application, not with a window: Qt 6.4's network manager may leave its
// HTTP thread to delete itself later, from the manager's thread, when that thread is busy with a server that never
// stops sending; the manager's thread must still run then.
QThread& sharedThread()
{
    if (!shared) {
        shared = new QThread;
        shared->setObjectName(QStringLiteral("Brenvast network"));
        shared->start();
        qAddPostRoutine(stopSharedThread);
    }
    return *shared;
}
} // namespace

NetworkThread::NetworkThread()
    : m_thread(sharedThread())
    , m_network(new QNetworkAccessManager)
{
    m_network->moveToThread(&m_thread);
}

NetworkThread::~NetworkThread()
{
    // The manager ends its replies on its own thread.
    QMetaObject::invokeMethod(
        m_network, [this] { delete m_network; }, Qt::BlockingQueuedConnection);
}

void NetworkThread::Deleter::operator()(HttpCall* call) const
{
    // A running call aborts its reply as it goes, which only its own thread may do.
    call->deleteLater();
}

NetworkThread::Call NetworkThread::prepare(HttpRequest request)
{
    Call call(HttpCall::prepare(std::move(request)).release());
    call->moveToThread(&m_thread);
    return call;
}

void NetworkThread::send(HttpCall& call)
{
    QMetaObject::invokeMethod(&call, [&call, this] { call.send(*m_network); });
}
