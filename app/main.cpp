#include "QtTranslations.h"
#include "SingleInstance.h"
#include "Theme.h"
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>
#include <QNetworkProxyFactory>

int main(int argc, char* argv[])
{
    // Before anything is shown: a second copy leaves without a word and without disturbing the first.
    switch (acquireInstanceLock(kApplicationTitle)) {
    case InstanceLock::Owned:
        break;
    case InstanceLock::AlreadyRunning:
        return 0;
    case InstanceLock::Failed:
        return 1;
    }

    QApplication app(argc, argv);
    installQtTranslations(QLocale::system());
    if (const auto failure = applyLightTheme(app))
        QMessageBox::critical(nullptr, kApplicationTitle, *failure);
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    TForm1 Form1;
    Form1.show();
    return QApplication::exec();
}
