#include "PngEncoding.h"

#include <QThread>

PngEncoding::PngEncoding(const ClipboardImage& image, QObject* parent)
    : QObject(parent)
{
    if (!image.needsEncoding()) {
        m_result = image.png(m_stop);
        m_finished = true;
        return;
    }
    m_thread = QThread::create([this, image] { m_result = image.png(m_stop); });
    // The name shows in debuggers and the system's thread lists.
    m_thread->setObjectName(QStringLiteral("PNG encoding"));
    m_thread->setParent(this);
    connect(m_thread, &QThread::finished, this, &PngEncoding::onThreadFinished);
    m_thread->start();
}

PngEncoding::~PngEncoding()
{
    if (m_thread) {
        m_stop = true;
        m_thread->wait();
    }
}

void PngEncoding::abort(const QString& reason)
{
    if (m_finished)
        return;
    // Done at once, as a request's abort is: the thread gives up at its next write, a moment away.
    m_stop = true;
    m_thread->wait();
    m_result = {{}, reason};
    m_finished = true;
    Q_EMIT finished();
}

void PngEncoding::onThreadFinished()
{
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished();
}
