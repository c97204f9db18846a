/*
 * Paints the cover shown during a drag: a light tint over the whole widget and a centred box
 * holding an icon above one line of text. The chat name is passed through file_drops::shownName
 * once, in the constructor, and text() builds both the accessible name and the painted line from
 * it. Geometry is worked out afresh on each paint from the current size, so a resize needs no
 * extra handling.
 */
#include "ui/chat/attach/drop_cover.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "core/chat/file_drops.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr qreal kBoxMaxWidth = 420;
constexpr qreal kBoxHeight = 150;
constexpr qreal kIcon = 44;

QFont coverFont() {
    return AppFonts::font(16, QFont::Bold);
}

}  // namespace

DropCover::DropCover(const QString& chatName, QWidget* parent)
    : QWidget(parent), m_chatName(file_drops::shownName(chatName)) {
    setObjectName(QStringLiteral("drop-here"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text());
}

QString DropCover::text() const {
    return QStringLiteral("Drop to send to ") + m_chatName;
}

QRectF DropCover::boxRect() const {
    // Keeps 24 px free on both sides until the maximum is reached: a 400 px cover gets a 352 px
    // box, a 600 px one the full 420.
    const qreal width = std::min(kBoxMaxWidth, qreal(this->width()) - 48);
    return QRectF((this->width() - width) / 2, (height() - kBoxHeight) / 2, width, kBoxHeight);
}

void DropCover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = AppColors::primary();
    tint.setAlphaF(0.10);
    p.fillRect(rect(), tint);
    const QRectF box = boxRect();
    QPainterPath shape;
    shape.addRoundedRect(box, 16, 16);
    p.fillPath(shape, AppColors::surface());
    p.setPen(QPen(AppColors::primary(), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    const QFont font = coverFont();
    const QFontMetricsF metrics(font);
    const qreal gap = 12;
    // Centres icon, gap and text as one block: with a 20 px text line, (150 - 44 - 12 - 20) / 2
    // leaves 37 px above the icon.
    const qreal top = box.top() + (box.height() - kIcon - gap - metrics.height()) / 2;
    p.setFont(AppIcons::font(kIcon));
    p.setPen(AppColors::primary());
    p.drawText(QRectF(box.left(), top, box.width(), kIcon), Qt::AlignCenter, AppIcons::glyph(Icon::FileUpload));
    p.setFont(font);
    p.setPen(AppColors::ink());
    const QRectF line(box.left() + 20, top + kIcon + gap, box.width() - 40, metrics.height());
    p.drawText(line, Qt::AlignCenter, metrics.elidedText(text(), Qt::ElideRight, line.width()));
}
