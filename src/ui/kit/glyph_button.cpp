#include "ui/kit/glyph_button.h"

#include <QPainter>

#include "ui/theme/app_colors.h"

GlyphButton::GlyphButton(Icon icon, const QString& label, int size, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_size(size), m_colour(&AppColors::ink) {
    setFixedSize(size, size);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setGlyph(icon, label);
}

void GlyphButton::setGlyph(Icon icon, const QString& label) {
    m_icon = icon;
    setToolTip(label);
    setAccessibleName(label);
    update();
}

void GlyphButton::setColour(ColorFn colour) {
    m_colour = std::move(colour);
    update();
}

void GlyphButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_hover || isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::line());
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    } else if (hasFocus()) {
        painter.setPen(QPen(AppColors::primary(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    }
    painter.setFont(AppIcons::font(m_size * 0.6));
    painter.setPen(isEnabled() ? m_colour() : AppColors::muted());
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
}

void GlyphButton::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void GlyphButton::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}
