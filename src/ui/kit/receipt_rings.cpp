/*
 * Turns a receipt count into a size, a spoken label and a drawing. The three rules are static, so
 * the mark can also be painted without a widget; the widget holds just the count and applies the
 * same rules to itself.
 */
#include "ui/kit/receipt_rings.h"

#include <QPainter>

#include "ui/theme/app_colors.h"

ReceiptRings::ReceiptRings(int count, QWidget* parent) : QWidget(parent), m_count(count) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeFor(count));
    setAccessibleName(labelFor(count));
}

void ReceiptRings::setCount(int count) {
    if (count == m_count) return;
    m_count = count;
    setFixedSize(sizeFor(count));
    setAccessibleName(labelFor(count));
    update();
}

QSize ReceiptRings::sizeFor(int count) {
    if (count < 1) return {0, 0};
    // The second ring is centred at 12.5 and reaches 16.5 at most, which fits in 18.
    return {count == 1 ? 12 : 18, kHeight};
}

QString ReceiptRings::labelFor(int count) {
    if (count < 1) return {};
    if (count == 1) return QStringLiteral("Sent");
    if (count == 2) return QStringLiteral("Delivered");
    return QStringLiteral("Read");
}

void ReceiptRings::paint(QPainter& painter, QPointF origin, int count) {
    if (count < 1) return;
    // The painter may be the caller's, so its pen, brush and hints are put back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool read = count >= 3;
    if (read) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
    } else {
        painter.setPen(QPen(AppColors::muted(), 1.5));
        painter.setBrush(Qt::NoBrush);
    }
    // The outline adds half its 1.5 pen, so a hollow ring reaches 4.15 and looks about as large as
    // a filled one of 4.
    const qreal radius = read ? 4 : 3.4;
    painter.drawEllipse(origin + QPointF(5, 5), radius, radius);
    if (count >= 2) painter.drawEllipse(origin + QPointF(12.5, 5), radius, radius);
    painter.restore();
}

void ReceiptRings::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, {0, 0}, m_count);
}
