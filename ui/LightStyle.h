#pragma once

#include <QProxyStyle>

// The program's "Light" theme: Fusion with its light palette, page tabs drawn as push buttons and framed status
// bar panels. A style rather than a style sheet: style sheets slow every widget's creation and stop fonts passing
// from the window to its controls.
class LightStyle : public QProxyStyle {
public:
    // Takes ownership of the base style.
    explicit LightStyle(QStyle* fusion);

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
};
