#include "Startup.h"

#include "QtTranslations.h"
#include "SingleInstance.h"
#include "Theme.h"
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>

int runBrenvast(int argc, char* argv[], const std::function<void(TForm1&)>& shown)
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
    // Ties the window to its launcher entry (Wayland app id); captions are left alone.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.brenvast.Brenvast"));
    installQtTranslations(QLocale::system());
    if (const auto failure = applyLightTheme(app))
        QMessageBox::critical(nullptr, kApplicationTitle, *failure);

    TForm1 Form1;
    Form1.show();
    if (shown)
        shown(Form1);
    return QApplication::exec();
}
