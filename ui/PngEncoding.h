#pragma once

#include "ClipboardImage.h"

#include <QObject>

#include <atomic>

class QThread;

// A pasted image's PNG, encoded on a thread of its own: a large bitmap takes seconds, and the window keeps painting
// meanwhile. The window waits for it as it waits for a request (waitWhileBusy), so Esc and closing the window stop it.
// An image offered as PNG bytes needs no thread and is finished at once.
class PngEncoding : public QObject {
    Q_OBJECT
public:
    PngEncoding(const ClipboardImage& image, QObject* parent);
    // Stops the encoding and waits for its thread, which gives up at its next write.
    ~PngEncoding() override;

    bool isFinished() const { return m_finished; }
    // Ends a running encoding with the given reason; finished() follows at once.
    void abort(const QString& reason);
    // Once finished: the PNG, or why there is none.
    const ClipboardImage::Png& result() const { return m_result; }

Q_SIGNALS:
    void finished();

private:
    void onThreadFinished();

    std::atomic_bool m_stop = false;
    ClipboardImage::Png m_result; // written by the thread until it ends, then read here only
    QThread* m_thread = nullptr;
    bool m_finished = false;
};
