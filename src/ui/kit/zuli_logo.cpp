/*
 * Draws the bird from filled shapes laid out in a fixed design space whose point (571, 525) lands
 * in the middle of the target area. scaleFor turns the area into a factor, paint applies it as a
 * painter transform, and place does the same sum for a single point. ZuliLogo builds a ZuliPainter
 * for each paint event.
 */
#include "ui/kit/zuli_logo.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/kit/accessible.h"
#include "ui/theme/app_colors.h"

// The shorter side decides, so the logo keeps its proportions and is centred along the longer one:
// 200 by 100 gives 100 / 2 / 400 = 0.125.
qreal ZuliPainter::scaleFor(QSizeF size) { return qMin(size.width(), size.height()) / 2.0 / 400.0; }

// Must use the same offsets as the translate in paint, or the points it returns drift away from
// the drawing.
QPointF ZuliPainter::place(QPointF design, QSizeF size) {
    const qreal s = scaleFor(size);
    return {size.width() / 2 - 571 * s + design.x() * s, size.height() / 2 - 525 * s + design.y() * s};
}

QColor ZuliPainter::bodyColour() { return AppColors::dark() ? QColor(0x9C94F0) : QColor(0x3B3486); }
QColor ZuliPainter::bellyColour() { return AppColors::dark() ? QColor(0xD9D5FF) : QColor(0xE4E1F7); }

void ZuliPainter::paint(QPainter& painter, QSizeF size) const {
    const qreal s = scaleFor(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Translate comes before scale so that the offset counts in the area's own units; the other
    // way round it would be scaled by s a second time.
    painter.translate(size.width() / 2 - 571 * s, size.height() / 2 - 525 * s);
    painter.scale(s, s);

    QPainterPath crest(QPointF(470, 250));
    crest.cubicTo(QPointF(440, 170), QPointF(500, 130), QPointF(530, 200));
    crest.cubicTo(QPointF(540, 140), QPointF(610, 130), QPointF(590, 235));
    crest.closeSubpath();
    painter.setBrush(m_body);
    painter.drawPath(crest);

    // Same brush as the crest, so the two merge into one silhouette.
    painter.drawEllipse(QPointF(512, 560), 330, 330);

    painter.setBrush(m_belly);
    painter.drawEllipse(QPointF(560, 700), 150, 190);

    // The base at x = 800 lies inside the body, whose right edge reaches 512 + 330 = 842, so no
    // gap shows. The tip is 960 - 571 = 389 from the centre, within the 400 that fit on each side.
    QPainterPath beak(QPointF(800, 470));
    beak.lineTo(960, 540);
    beak.lineTo(800, 610);
    beak.quadTo(QPointF(830, 540), QPointF(800, 470));
    beak.closeSubpath();
    painter.setBrush(QColor(0xE8A33D));
    painter.drawPath(beak);

    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(640, 440), 62, 62);
    painter.setBrush(QColor(0x16161D));
    painter.drawEllipse(QPointF(660, 440), 32, 32);
    painter.restore();
}

ZuliLogo::ZuliLogo(int size, QWidget* parent) : QWidget(parent), m_size(size) {
    setFixedSize(size, size);
    markAsImage(this, QStringLiteral("Quilvaret"));
}

void ZuliLogo::paintEvent(QPaintEvent*) {
    // Colours are read at paint time, so a theme change repaints with the other body and belly.
    QPainter painter(this);
    ZuliPainter(ZuliPainter::bodyColour(), ZuliPainter::bellyColour()).paint(painter, size());
}
