#include "Theme.h"

#include "LightStyle.h"

#include <QApplication>
#include <QStyleFactory>

std::optional<QString> applyLightTheme(QApplication&)
{
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (!fusion)
        return QStringLiteral("无法应用界面主题 \"Light\": 样式 Fusion 不可用");
    auto* light = new LightStyle(fusion);
    QApplication::setStyle(light);
    // Fusion's own palette is its light one, whatever the desktop's colour scheme.
    QApplication::setPalette(light->standardPalette());
    return std::nullopt;
}
