/*
 * Words a failure and shows it in an error box that blocks until it is dismissed.
 */
#include "FailureDisplay.h"

#include "Unit1.h"

#include <QMessageBox>

QString failureDisplayText(const QString& text)
{
    // A text ending in "?" (U+003F) gains a stop; one ending in "!" (U+0021) does not.
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

void showFailure(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, kApplicationTitle, failureDisplayText(text), QMessageBox::Ok, parent);
    box.exec();
}
