#include "NetworkThread.h"

#include "HttpCall.h"

NetworkThread::NetworkThread()
    : m_network(new QNetworkAccessManager)
{
    m_thread.setObjectName(QStringLiteral("Brenvast network"));
    m_network->moveToThread(&m_thread);
    m_thread.start();
}

NetworkThread::~NetworkThread()
{
    // The manager ends its replies on its own thread, then the thread's loop ends.
    QMetaObject::invokeMethod(
        m_network, [this] { delete m_network; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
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
