/*
 * Redraws tabs and status bar frames and hands every other element to the base style. A tab takes
 * two steps that must agree: sizeFromContents adds room for the gap, and drawControl later takes
 * the same gap off when it paints the button.
 */
#include "LightStyle.h"

#include <QPainter>
#include <QStyleOption>

namespace {
// Room around each tab button, so that neighbours do not touch.
constexpr int kTabGap = 2;
constexpr int kTabExtraWidth = 12;
} // namespace

LightStyle::LightStyle(QStyle* fusion)
    : QProxyStyle(fusion)
{}

void LightStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const
{
    if (element == CE_TabBarTabShape) {
        QStyleOptionButton button;
        // This copies the rectangle and state too, so it has to come before the lines that change
        // them.
        button.QStyleOption::operator=(*option);
        button.rect = option->rect.adjusted(kTabGap, kTabGap, -kTabGap, -kTabGap);
        if (option->state & State_Selected)
            button.state |= State_Sunken | State_On;
        QProxyStyle::drawPrimitive(PE_PanelButtonCommand, &button, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void LightStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const
{
    if (element == PE_FrameStatusBarItem) {
        painter->save();
        painter->setPen(option->palette.color(QPalette::Mid));
        // A one-pixel outline reaches one pixel past its rectangle at the right and bottom;
        // without the shrinking, those edges would fall outside the item.
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QSize LightStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    // A 60×20 tab becomes 76×24, in which drawControl paints a 72×20 button.
    if (type == CT_TabBarTab)
        result += QSize(kTabExtraWidth + 2 * kTabGap, 2 * kTabGap);
    return result;
}
