// Loaded into the real brenvast with LD_PRELOAD by tst_host_clients: once the window is up, prints the endpoints its
// list offers and the site it names, then ends the program. It only reads the window.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include <cstdio>

namespace {
void report()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* list = window->findChild<QComboBox*>(QStringLiteral("ComboBoxUrl")))
            for (int i = 0; i < list->count(); ++i)
                std::printf("endpoint %s\n", list->itemText(i).toUtf8().constData());
        if (auto* site = window->findChild<QLabel*>(QStringLiteral("Label1")))
            std::printf("site %s\n", site->text().toUtf8().constData());
    }
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

// Runs as the application object is made; the report waits for its event loop, by when the window is shown.
void scheduleReport()
{
    QTimer::singleShot(0, &report);
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(scheduleReport)
