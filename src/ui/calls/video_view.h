// Draws the pictures of a video renderer: scaled to fit whole or to cover the view, optionally mirrored
// (the self view of a front camera). Where the picture leaves room, the view is see-through, so the
// screen around it decides the colour. Pictures are drawn with fast, low-quality filtering.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/rtc/video_renderer.h"

class VideoView : public QWidget {
    Q_OBJECT
public:
    enum class Fit { contain, cover };

    explicit VideoView(QWidget* parent = nullptr);

    // The renderer whose pictures are shown (not owned); none shows nothing.
    void setRenderer(rtc::VideoRenderer* renderer);
    rtc::VideoRenderer* renderer() const { return renderer_; }
    void setFit(Fit fit);
    Fit fit() const { return fit_; }
    void setMirrored(bool mirrored);
    bool mirrored() const { return mirrored_; }
    // Rounded corners of this radius, and a ground painted under the picture (none: see-through); a small
    // tile of a call screen has both.
    void setCorners(qreal radius, QColor ground = {});

    // Where the picture of the given size lands in a view of the given size (may reach outside it).
    static QRect placement(QSize picture, QSize view, Fit fit);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<rtc::VideoRenderer> renderer_;
    QMetaObject::Connection watch_;
    Fit fit_ = Fit::contain;
    bool mirrored_ = false;
    qreal radius_ = 0;
    QColor ground_;
};
