/*
 * Paints the latest frame of a renderer it does not own. A new frame signal or a changed setting
 * schedules a repaint, and paintEvent then clips, fills the ground, mirrors and draws, in that
 * order.
 */
#include "ui/calls/video_view.h"

#include <QPainter>
#include <QPainterPath>

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void VideoView::setRenderer(rtc::VideoRenderer* renderer) {
    if (renderer_ == renderer) return;
    // The old connection must go first, or the former renderer would keep triggering repaints.
    disconnect(watch_);
    renderer_ = renderer;
    if (renderer_) {
        watch_ = connect(renderer_, &rtc::VideoRenderer::frameChanged, this, qOverload<>(&QWidget::update));
    }
    update();
}

void VideoView::setFit(Fit fit) {
    if (fit_ == fit) return;
    fit_ = fit;
    update();
}

void VideoView::setMirrored(bool mirrored) {
    if (mirrored_ == mirrored) return;
    mirrored_ = mirrored;
    update();
}

void VideoView::setCorners(qreal radius, QColor ground) {
    radius_ = radius;
    ground_ = ground;
    update();
}

// Centres the scaled picture. For 1280x720 in a 400x400 view, contain gives 400x225 at (0, 87),
// and cover gives 711x400 at (-155, 0), whose overhang the clip in paintEvent cuts off.
QRect VideoView::placement(QSize picture, QSize view, Fit fit) {
    if (picture.isEmpty() || view.isEmpty()) return {};
    const QSize scaled =
        picture.scaled(view, fit == Fit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    return QRect(QPoint((view.width() - scaled.width()) / 2, (view.height() - scaled.height()) / 2), scaled);
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (radius_ > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.setClipPath(path);
    } else {
        painter.setClipRect(rect());
    }
    if (ground_.isValid()) painter.fillRect(rect(), ground_);
    const QImage frame = renderer_ ? renderer_->frame() : QImage();
    if (frame.isNull()) return;
    // Moving the origin to the right edge before flipping maps x to width - x, which keeps the
    // picture inside the view.
    if (mirrored_) {
        painter.translate(width(), 0);
        painter.scale(-1, 1);
    }
    painter.drawImage(placement(frame.size(), size(), fit_), frame);
}
