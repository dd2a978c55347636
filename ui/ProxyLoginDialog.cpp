#include "ProxyLoginDialog.h"

#include "Unit1.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>

std::optional<ProxyLogins::Login> askProxyLogin(QWidget* parent, const QNetworkProxy& proxy)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("ProxyLoginDialog"));
    dialog.setWindowTitle(kApplicationTitle);
    auto* layout = new QFormLayout(&dialog);
    layout->addRow(new QLabel(QStringLiteral("代理服务器 %1:%2 需要登录").arg(proxy.hostName()).arg(proxy.port())));
    auto* user = new QLineEdit(proxy.user());
    user->setObjectName(QStringLiteral("proxyUser"));
    auto* password = new QLineEdit;
    password->setObjectName(QStringLiteral("proxyPassword"));
    password->setEchoMode(QLineEdit::Password);
    layout->addRow(QStringLiteral("用户名"), user);
    layout->addRow(QStringLiteral("密码"), password);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttons);

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return ProxyLogins::Login{user->text(), password->text()};
}
