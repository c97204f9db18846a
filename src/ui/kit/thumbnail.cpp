/*
 * Paints a picture as a rounded square of fixed side, or an icon on a plain ground while there is
 * none. The picture is kept at its full size and scaled anew at each paint.
 */
#include "ui/kit/thumbnail.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr qreal kRadius = 8;

}  // namespace

Thumbnail::Thumbnail(int side, QWidget* parent) : QWidget(parent), m_side(side) {
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Thumbnail::setPicture(const QImage& picture) {
    m_picture = picture;
    update();
}

void Thumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    // Set before the branch, so the empty state gets the same round corners as a picture.
    painter.setClipPath(shape);
    if (m_picture.isNull()) {
        painter.fillRect(rect(), AppColors::ground());
        painter.setFont(AppIcons::font(m_side * 0.5));
        painter.setPen(AppColors::muted());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::Image));
        return;
    }
    // Cut to fill the square, centred.
    const QSizeF size = QSizeF(m_picture.size()).scaled(QSizeF(rect().size()), Qt::KeepAspectRatioByExpanding);
    // With a side of 100, a 400 by 200 picture scales to 200 by 100 and starts at -50, so the clip
    // cuts 50 off each end.
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.drawImage(target, m_picture);
}
