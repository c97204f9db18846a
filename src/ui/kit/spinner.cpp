/*
 * Draws a ring that turns while the fraction is unknown and fills once it is known. The timer runs
 * only in the turning state, and setFraction switches between the two.
 */
#include "ui/kit/spinner.h"

#include <QPainter>

Spinner::Spinner(int size, qreal stroke, ColorFn colour, QWidget* parent)
    : QWidget(parent), m_size(size), m_stroke(stroke), m_colour(std::move(colour)) {
    setFixedSize(size, size);
    m_turn.setInterval(16);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 6) % 360;
        update();
    });
    m_turn.start();
}

void Spinner::setFraction(std::optional<qreal> fraction) {
    // Zero or less counts as unknown, so the ring keeps turning until there is progress to show.
    if (fraction && *fraction <= 0) fraction.reset();
    if (fraction) fraction = qMin<qreal>(*fraction, 1);
    m_fraction = fraction;
    if (m_fraction) m_turn.stop();
    else if (!m_turn.isActive()) m_turn.start();
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the stroke falls outside the path, so the ring is drawn in by that much to avoid being
    // cut at the edges.
    const QRectF ring = QRectF(rect()).adjusted(m_stroke / 2, m_stroke / 2, -m_stroke / 2, -m_stroke / 2);
    QColor colour = m_colour();
    QColor track = colour;
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, m_stroke, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(ring);
    painter.setPen(QPen(colour, m_stroke, Qt::SolidLine, Qt::RoundCap));
    // Clockwise from the top: 0.25 gives a span of -1440 sixteenths of a degree, a quarter turn.
    if (m_fraction) painter.drawArc(ring, 90 * 16, -int(*m_fraction * 360 * 16));
    else painter.drawArc(ring, -m_angle * 16, 100 * 16);
}
