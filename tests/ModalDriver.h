#pragma once

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>

// What a message box showed, read before it is answered.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool screenCentred = false;

    static SeenBox of(QDialog* dialog)
    {
        SeenBox seen;
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            seen.screenCentred = box->parentWidget() == nullptr;
        }
        return seen;
    }
};

// Answers modal dialogs as a user would, from a timer, while the code under test sits in exec(). Each dialog that
// comes up is handed to the handler, which looks at it and closes it.
class ModalDriver : public QObject {
public:
    using Handler = std::function<void(QDialog*)>;

    explicit ModalDriver(Handler handler)
        : m_handler(std::move(handler))
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            m_last = dialog;
            ++m_count;
            m_handler(dialog);
        });
        m_timer.start();
    }

    // Answers every message box with its OK button, keeping what the last one showed in `seen`; rejects other
    // dialogs.
    static std::unique_ptr<ModalDriver> clickingOk(SeenBox* seen = nullptr)
    {
        return std::make_unique<ModalDriver>([seen](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            if (!box) {
                dialog->reject();
                return;
            }
            if (seen)
                *seen = SeenBox::of(dialog);
            box->button(QMessageBox::Ok)->click();
        });
    }

    int count() const { return m_count; }
    QDialog* last() const { return m_last; }

private:
    Handler m_handler;
    QTimer m_timer;
    QDialog* m_last = nullptr;
    int m_count = 0;
};
