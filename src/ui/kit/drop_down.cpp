#include "ui/kit/drop_down.h"

#include <QEvent>
#include <QPainter>

#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

DropDown::DropDown(bool framed, QWidget* parent) : QComboBox(parent), m_framed(framed) {
    setCursor(Qt::PointingHandCursor);
    setFont(AppFonts::body());
    restyle();
}

void DropDown::restyle() {
    // Framed, it has the look of every field box of the kit.
    const QString frame = m_framed ? fieldSheet(QStringLiteral("QComboBox")) + QStringLiteral("QComboBox { padding-right: 40px; } QComboBox:focus { padding-right: 39px; }")
                                   : QStringLiteral("QComboBox { background: transparent; border: none; padding: 4px 8px; }");
    m_styling = true;
    setStyleSheet(frame + QStringLiteral("QComboBox { color: %1; }"
                                         "QComboBox::drop-down { border: none; width: 28px; }"
                                         "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
                                         "QComboBox QAbstractItemView { background: %2; color: %1; selection-background-color: %3;"
                                         " selection-color: %1; border: 1px solid %4; outline: none; }")
                              .arg(AppColors::ink().name(), AppColors::surface().name(), AppColors::primarySoft().name(),
                                   AppColors::line().name()));
    m_styling = false;
}

void DropDown::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setFont(AppIcons::font(22));
    painter.setPen(AppColors::muted());
    painter.drawText(QRect(width() - (m_framed ? 36 : 30), 0, 28, height()), Qt::AlignCenter,
                     AppIcons::glyph(Icon::ExpandMore));
}

void DropDown::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_styling) restyle();
}
