// The floor for any Qt Widgets program: a window with one button, reporting its first paint (see FirstPaint.h).
#include "FirstPaint.h"

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QPushButton(QStringLiteral("OK")));
    window.show();
    reportFirstPaint(window);
    return QApplication::exec();
}
