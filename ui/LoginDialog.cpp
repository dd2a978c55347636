/*
 * Builds a login form, runs it modally and returns what was typed. askServerLogin only words the
 * question for an image server; askLogin does the work for any kind of login. The dialog lives on
 * the stack and exists for one question, so a retry is a new call that passes the user name and
 * the refusal in again.
 */
#include "LoginDialog.h"

#include "Unit1.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

std::optional<ProxyLogins::Login> askLogin(QWidget* parent, const QString& kind, const QString& prompt,
                                           const QString& user, const QString& refusal)
{
    QDialog dialog(parent);
    // "server" gives "ServerLoginDialog".
    dialog.setObjectName(kind.left(1).toUpper() + kind.mid(1) + QStringLiteral("LoginDialog"));
    dialog.setWindowTitle(kApplicationTitle);
    // Rows added to this layout become children of the dialog, so the widgets created without a
    // parent below are freed with it.
    auto* layout = new QFormLayout(&dialog);
    auto* label = new QLabel(prompt);
    // Names in the prompt come from addresses and servers: never markup.
    label->setTextFormat(Qt::PlainText);
    layout->addRow(label);
    if (!refusal.isEmpty()) {
        auto* why = new QLabel(refusal);
        why->setObjectName(kind + QStringLiteral("Refusal"));
        why->setTextFormat(Qt::PlainText);
        why->setStyleSheet(QStringLiteral("color: #c42b1c"));
        layout->addRow(why);
    }
    auto* userField = new QLineEdit(user);
    userField->setObjectName(kind + QStringLiteral("User"));
    auto* passwordField = new QLineEdit;
    passwordField->setObjectName(kind + QStringLiteral("Password"));
    passwordField->setEchoMode(QLineEdit::Password);
    layout->addRow(QStringLiteral("用户名"), userField);
    layout->addRow(QStringLiteral("密码"), passwordField);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Our own dialog speaks Chinese whatever the system's language; Qt would name its buttons from the system's.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttons);
    // With the name filled in, only the password is left to type.
    if (!user.isEmpty())
        passwordField->setFocus();

    // Esc and closing the dialog count as cancelling too.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // Taken as typed, without trimming; empty fields still make a login, which differs from the
    // nothing that cancelling returns.
    return ProxyLogins::Login{userField->text(), passwordField->text()};
}

std::optional<ProxyLogins::Login> askServerLogin(QWidget* parent, const QUrl& server, const QString& user, bool refused)
{
    // port() is -1 when the address names none, so the prompt shows "host" alone, or "host:8443"
    // when a port was given.
    const QString where =
        server.port() < 0 ? server.host() : QStringLiteral("%1:%2").arg(server.host()).arg(server.port());
    // An empty refusal adds no row to the dialog.
    return askLogin(parent, QStringLiteral("server"), QStringLiteral("图片服务器 %1 需要登录").arg(where), user,
                    refused ? QStringLiteral("用户名或密码错误") : QString());
}
