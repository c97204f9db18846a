/*
 * Maps two values to positions along a track, paints them as thumbs and turns mouse and key input
 * into proposals. Input does not write the values: it goes through valueAt or a key step into
 * propose, which emits moved, and the thumbs shift only when the owner answers with setValues. xOf
 * and valueAt are inverses over the span and share the same side margins, so painting and hit
 * testing agree. The thumb touched last is remembered apart from the drag, because the arrow keys
 * and the focus ring need it after the release.
 */
#include "ui/kit/range_slider.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {
constexpr int kSide = 14;        // room left and right for a thumb
constexpr int kThumbRadius = 9;
constexpr int kTrackHeight = 4;
constexpr int kLabelHeight = 22;
constexpr int kHeight = kLabelHeight + 30;
constexpr double kKeyStep = 0.01;  // of the span, per arrow key
}  // namespace

// A maximum below the minimum is raised to it, so the range is never reversed and the clamps
// elsewhere have valid bounds. The thumbs start at the two ends.
RangeSlider::RangeSlider(double minimum, double maximum, QWidget* parent)
    : QWidget(parent), m_minimum(minimum), m_maximum(std::max(minimum, maximum)), m_low(minimum), m_high(m_maximum) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RangeSlider::setValues(double low, double high) {
    m_low = std::clamp(low, m_minimum, m_maximum);
    // Clamped against the low value just stored, so the pair stays ordered: on a span of 0 to 100,
    // setValues(80, 20) leaves both at 80.
    m_high = std::clamp(high, m_low, m_maximum);
    update();
}

void RangeSlider::setLabel(std::function<QString(double)> label) {
    m_label = std::move(label);
    update();
}

double RangeSlider::xOf(double value) const {
    const double span = m_maximum - m_minimum;
    // An empty span would divide by zero; its values all sit at the left end instead.
    const double share = span > 0 ? (value - m_minimum) / span : 0;
    // With a width of 320 the track is 292 long, so 25 on a span of 0 to 100 lies at 14 + 73 = 87.
    // The floor of 1 keeps a very narrow widget from a zero or negative track, which valueAt would
    // divide by.
    return kSide + share * std::max(1, width() - 2 * kSide);
}

double RangeSlider::valueAt(double x) const {
    const double share = std::clamp((x - kSide) / std::max(1, width() - 2 * kSide), 0.0, 1.0);
    return m_minimum + share * (m_maximum - m_minimum);
}

QSize RangeSlider::sizeHint() const { return {320, kHeight}; }
QSize RangeSlider::minimumSizeHint() const { return {120, kHeight}; }

void RangeSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track is centred in the room below the labels: at the height of 52 that is 22 + 15 = 37.
    const double y = kLabelHeight + (height() - kLabelHeight) / 2.0;
    const double left = xOf(m_minimum);
    const double right = xOf(m_maximum);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::line());
    painter.drawRoundedRect(QRectF(left, y - kTrackHeight / 2.0, right - left, kTrackHeight), 2, 2);
    painter.setBrush(AppColors::primary());
    painter.drawRoundedRect(QRectF(xOf(m_low), y - kTrackHeight / 2.0, xOf(m_high) - xOf(m_low), kTrackHeight), 2, 2);
    painter.setFont(AppFonts::small());
    // The high thumb comes second and so covers the low one where they overlap.
    for (const bool low : {true, false}) {
        const double x = xOf(low ? m_low : m_high);
        const bool focused = hasFocus() && m_lastLow == low;
        painter.setPen(focused ? QPen(AppColors::primarySoft(), 4) : Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawEllipse(QPointF(x, y), kThumbRadius, kThumbRadius);
        if (!m_label) continue;
        const QString text = m_label(low ? m_low : m_high);
        const int textWidth = painter.fontMetrics().horizontalAdvance(text) + 8;
        // The labels stay inside the widget and apart from each other.
        double centre = std::clamp(x, textWidth / 2.0, width() - textWidth / 2.0);
        if (low) centre = std::min(centre, xOf(m_high) - textWidth / 2.0 - 2);
        else centre = std::max(centre, xOf(m_low) + textWidth / 2.0 + 2);
        // Keeping clear of the other thumb may have pushed the label past an edge, so it is
        // brought back inside.
        centre = std::clamp(centre, textWidth / 2.0, width() - textWidth / 2.0);
        painter.setPen(AppColors::ink());
        painter.drawText(QRectF(centre - textWidth / 2.0, 0, textWidth, kLabelHeight), Qt::AlignCenter, text);
    }
}

// Limits the moved thumb by the other one, so they can meet but not cross. A thumb already at its
// limit emits nothing.
void RangeSlider::propose(bool lowThumb, double value) {
    double low = m_low;
    double high = m_high;
    if (lowThumb) low = std::clamp(value, m_minimum, m_high);
    else high = std::clamp(value, m_low, m_maximum);
    if (low != m_low || high != m_high) emit moved(low, high);
}

void RangeSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const double x = event->position().x();
    // Exactly midway between two separate thumbs the distances are equal and the high one is
    // taken.
    const double toLow = std::abs(x - xOf(m_low));
    const double toHigh = std::abs(x - xOf(m_high));
    // On one spot, the thumb on the side pressed.
    const bool low = toLow < toHigh || (toLow == toHigh && x < xOf(m_low));
    m_dragging = low ? Thumb::Low : Thumb::High;
    m_lastLow = low;
    propose(low, valueAt(x));
    // The focus ring may have changed thumbs even when propose had nothing to emit.
    update();
}

void RangeSlider::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging == Thumb::None) return QWidget::mouseMoveEvent(event);
    propose(m_dragging == Thumb::Low, valueAt(event->position().x()));
}

void RangeSlider::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = Thumb::None;
    QWidget::mouseReleaseEvent(event);
}

void RangeSlider::keyPressEvent(QKeyEvent* event) {
    // A hundredth of the span: 2 on a span of 0 to 200. Near an end propose shortens the step to
    // what is left.
    const double step = (m_maximum - m_minimum) * kKeyStep;
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        const double by = event->key() == Qt::Key_Left ? -step : step;
        // Steps from the value held now, so if the owner did not take the last proposal, the next
        // press offers the same one again.
        propose(m_lastLow, (m_lastLow ? m_low : m_high) + by);
        return;
    }
    QWidget::keyPressEvent(event);
}
