#pragma once

#include "ClipboardImage.h"

#include <QObject>

class QWidget;

// The paste keys (Ctrl+V and the platform's others) anywhere in one window, its text fields included: while the
// clipboard holds an image alone, they hand that image on instead of pasting.
class ImagePaste : public QObject {
    Q_OBJECT
public:
    explicit ImagePaste(QWidget* window);

Q_SIGNALS:
    void imagePasted(const ClipboardImage& image);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
};
