/*
 * Draws a row of rounded bars with a round thumb over them and turns presses and left-button drags
 * into a fraction of the width. The setters for bars and progress schedule a repaint only when the
 * value differs, and paintEvent works out the whole picture from the stored values and the current
 * size. A seek goes out through the callback and leaves m_progress alone, so the thumb moves once
 * setProgress is called.
 */
#include "ui/media/voice_wave.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/theme/app_colors.h"

VoiceWave::VoiceWave(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("voice-wave"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
}

void VoiceWave::setBars(std::vector<double> bars) {
    if (bars == m_bars) return;
    m_bars = std::move(bars);
    update();
}

void VoiceWave::setProgress(double progress) {
    // NaN would pass through std::clamp and reach the drawing, and as it never equals itself each
    // call would repaint. Infinities become 0 here too.
    if (!std::isfinite(progress)) progress = 0;
    progress = std::clamp(progress, 0.0, 1.0);
    if (progress == m_progress) return;
    m_progress = progress;
    update();
}

void VoiceWave::setSeek(std::function<void(double)> seek) {
    m_seek = std::move(seek);
    setCursor(m_seek ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void VoiceWave::setStripWidth(int width) {
    m_width = width;
    if (width > 0) setFixedWidth(width);
    updateGeometry();
}

QSize VoiceWave::sizeHint() const { return {m_width > 0 ? m_width : kUnboundedWidth, kHeight}; }

void VoiceWave::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const qreal h = height();
    const int count = m_bars.empty() ? 40 : int(m_bars.size());
    const qreal slot = w / count;
    const qreal stroke = std::max<qreal>(0.55 * slot, 1.5);
    QColor rest = AppColors::muted();
    rest.setAlphaF(0.45);
    for (int i = 0; i < count; ++i) {
        const double level = m_bars.empty() ? 0.12 : m_bars[size_t(i)];
        const qreal x = slot * i + slot / 2;
        const qreal length = std::max<qreal>(level * (h - 4), stroke);
        // A bar counts as played once the progress reaches its middle: with 40 bars and progress
        // 0.5, bar 19 (0.4875) is played and bar 20 (0.5125) is not.
        const bool played = (i + 0.5) / count <= m_progress;
        QPen pen(played ? AppColors::primary() : rest, stroke, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // A round cap adds half the stroke at each end; the drawn bar keeps its length.
        const qreal half = std::max<qreal>(0, (length - stroke) / 2);
        painter.drawLine(QPointF(x, h / 2 - half), QPointF(x, h / 2 + half));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::primary());
    // Keeps the thumb of radius 5 inside the strip. The inner max is for strips narrower than 10,
    // where w - 5 would fall below the lower bound and std::clamp would be undefined.
    const qreal thumb = std::clamp<qreal>(m_progress * w, 5, std::max<qreal>(w - 5, 5));
    painter.drawEllipse(QPointF(thumb, h / 2), 5, 5);
}

void VoiceWave::seekAt(qreal x) {
    if (!m_seek || width() <= 0) return;
    m_seek(std::clamp(x / width(), 0.0, 1.0));
}

void VoiceWave::mousePressEvent(QMouseEvent* event) {
    if (!m_seek) return QWidget::mousePressEvent(event);
    seekAt(event->position().x());
}

void VoiceWave::mouseMoveEvent(QMouseEvent* event) {
    if (!m_seek || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    seekAt(event->position().x());
}

void VoiceWave::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
}
