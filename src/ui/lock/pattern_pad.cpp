/*
 * Turns a left-button drag into a list of dot indices and draws it as it grows. Press and move
 * both feed positions to reach, which adds dots to m_chosen and moves the loose end m_finger;
 * release turns the list into a code and resets both. paintEvent draws from these two members
 * alone.
 */
#include "ui/lock/pattern_pad.h"

#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

#include "ui/theme/app_colors.h"

PatternPad::PatternPad(bool light, int minLength, QWidget* parent)
    : QWidget(parent), m_light(light), m_minLength(minLength) {
    setObjectName(QStringLiteral("pattern-pad"));
    setAccessibleName(QStringLiteral("Pattern"));
    setFixedSize(kSide, kSide);
    setCursor(Qt::CrossCursor);
}

// Column from the remainder, row from the quotient. Dot 4 is column 1, row 1, and with cells of
// 260 / 3 it lands at (130, 130), the middle.
QPointF PatternPad::centre(int index) {
    const qreal cell = kSide / 3.0;
    return {(index % 3) * cell + cell / 2, (index / 3) * cell + cell / 2};
}

QColor PatternPad::padColour() const { return m_light ? QColor(Qt::white) : AppColors::primary(); }

// Centres are about 86.7 apart, more than twice the hit radius, so one position can pick at most
// one dot.
void PatternPad::reach(const QPointF& point) {
    for (int i = 0; i < 9; ++i)
        if (QLineF(point, centre(i)).length() < kHitRadius && !m_chosen.contains(i)) m_chosen.append(i);
    m_finger = point;
    update();
}

void PatternPad::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    m_chosen.clear();
    reach(event->position());
}

void PatternPad::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) reach(event->position());
}

void PatternPad::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    QStringList indices;
    for (int index : m_chosen) indices.append(QString::number(index));
    const bool enough = m_chosen.size() >= m_minLength;
    // The code parts and the length test are taken before this clears the list. By the time done
    // goes out the pad is already empty, so a receiver may start over at once. A pattern that is
    // too short vanishes without a signal.
    m_chosen.clear();
    m_finger.reset();
    update();
    if (enough) emit done(indices.join(u'-'));
}

void PatternPad::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = padColour();
    QColor line = colour;
    line.setAlphaF(0.7);
    painter.setPen(QPen(line, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (int i = 1; i < m_chosen.size(); ++i) painter.drawLine(centre(m_chosen[i - 1]), centre(m_chosen[i]));
    // The loose end from the last dot to the finger, drawn only during a drag.
    if (!m_chosen.isEmpty() && m_finger) painter.drawLine(centre(m_chosen.last()), *m_finger);
    painter.setPen(Qt::NoPen);
    QColor idle = colour;
    idle.setAlphaF(0.45);
    for (int i = 0; i < 9; ++i) {
        const bool picked = m_chosen.contains(i);
        painter.setBrush(picked ? colour : idle);
        const qreal radius = picked ? 12 : 8;
        painter.drawEllipse(centre(i), radius, radius);
    }
}
