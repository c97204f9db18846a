/*
 * Builds a combo box's look as a style sheet from the theme's current colours and paints the arrow
 * by hand on top of the base class's drawing. The constructor styles once, and after that each
 * palette change from outside styles again. m_styling separates those changes from the ones
 * restyle sets off itself.
 */
#include "ui/kit/drop_down.h"

#include <QEvent>
#include <QPainter>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

DropDown::DropDown(bool framed, QWidget* parent) : QComboBox(parent), m_framed(framed) {
    setCursor(Qt::PointingHandCursor);
    setFont(AppFonts::body());
    restyle();
}

void DropDown::restyle() {
    const QString frame = m_framed ? QStringLiteral("background: %1; border: 1px solid %2; border-radius: 10px;"
                                                    " padding: 8px 12px;")
                                         .arg(AppColors::surface().name(), AppColors::line().darker(115).name())
                                   : QStringLiteral("background: transparent; border: none; padding: 4px 8px;");
    const QString focus = m_framed ? QStringLiteral("QComboBox:focus { border: 1.5px solid %1; }").arg(AppColors::primary().name())
                                   : QString();
    // Setting a style sheet can send a palette change back to changeEvent before the call returns;
    // without the flag, restyle would call itself again.
    m_styling = true;
    setStyleSheet(QStringLiteral("QComboBox { color: %1; %2 }"
                                 "%3"
                                 "QComboBox::drop-down { border: none; width: 28px; }"
                                 "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
                                 "QComboBox QAbstractItemView { background: %4; color: %1; selection-background-color: %5;"
                                 " selection-color: %1; border: 1px solid %6; }")
                      .arg(AppColors::ink().name(), frame, focus, AppColors::surface().name(),
                           AppColors::primarySoft().name(), AppColors::line().darker(115).name()));
    m_styling = false;
}

void DropDown::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setFont(AppIcons::font(22));
    painter.setPen(AppColors::muted());
    // The 28 px box for the arrow ends 8 px before the right edge when framed and 2 px before it
    // when bare: at width 200 it spans 164 to 192, or 170 to 198.
    painter.drawText(QRect(width() - (m_framed ? 36 : 30), 0, 28, height()), Qt::AlignCenter,
                     AppIcons::glyph(Icon::ExpandMore));
}

void DropDown::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_styling) restyle();
}
