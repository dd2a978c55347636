#include "Theme.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QStyleFactory>

std::optional<QString> applyLightTheme(QApplication& app)
{
    QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
    if (!style)
        return QStringLiteral("界面样式 Fusion 不可用");
    QFile rules(QStringLiteral(":/light.qss"));
    if (!rules.open(QIODevice::ReadOnly | QIODevice::Text)) {
        delete style;
        return QStringLiteral("无法读取主题 \"Light\": %1").arg(rules.errorString());
    }
    QApplication::setStyle(style);
    // Fusion's own palette is its light one, whatever the desktop's colour scheme.
    QApplication::setPalette(style->standardPalette());
    app.setStyleSheet(QString::fromUtf8(rules.readAll()));
    return std::nullopt;
}
