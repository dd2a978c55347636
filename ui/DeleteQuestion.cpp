#include "DeleteQuestion.h"

#include "Unit1.h"

#include <QMessageBox>
#include <QPushButton>

bool askToDeleteImage(QWidget* parent)
{
    QMessageBox box(QMessageBox::Question, kApplicationTitle,
                    QStringLiteral("确定要删除这张图片吗？删除后链接将失效。"), QMessageBox::Ok | QMessageBox::Cancel,
                    parent);
    box.setObjectName(QStringLiteral("DeleteQuestion"));
    // Our own question speaks Chinese whatever the system's language, as the login dialogs do.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}
