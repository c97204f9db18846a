/*
 * Hides the child behind a blurred still picture of itself while the lifecycle is in a state other
 * than Resumed and ScreenGuard counts at least one hold. Changes of either condition end in
 * rebuild, which compares the cover wanted with the cover shown and acts only on a difference. The
 * blur is done in plain pixel code: box passes along rows and columns of a copy, scaled back to
 * full size at the end.
 */
#include "ui/kit/focus_blur.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <cmath>
#include <vector>

#include "core/app/screen_guard.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// The cover: a blurred picture of what lies under it, a dark tint and the explanation.
class Cover : public QWidget {
public:
    explicit Cover(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("focus-blur"));
        setAccessibleName(text());
        // Promises Qt that paintEvent fills the whole widget, so a missing picture needs the black
        // fill there.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    static QString text() { return QStringLiteral("Screenshots are off here. Click to show it again."); }

    void take(const QImage& under) {
        m_picture = gaussianBlur(under, FocusBlur::kSigma);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (m_picture.isNull()) painter.fillRect(rect(), Qt::black);
        else painter.drawImage(rect(), m_picture);
        painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * 0.26)));
        painter.setPen(Qt::white);
        painter.setFont(AppFonts::coverText());
        painter.drawText(rect().adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextWordWrap, text());
    }

    void mousePressEvent(QMouseEvent* event) override {
        // Clicking brings the window to the front; the lifecycle then takes the cover away.
        window()->activateWindow();
        event->accept();
    }

private:
    QImage m_picture;
};

// Box sizes whose three passes approximate a Gaussian of sigma.
std::vector<int> boxesFor(qreal sigma, int passes) {
    // The box width that would match sigma exactly is rarely an odd whole number, so the passes
    // are shared between the odd sizes around it. Sigma 6 with three passes gives about 12.04, so
    // lower is 11 and upper 13; m is 1.5, rounded to 2, and the sizes are 11, 11, 13.
    const qreal ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = int(std::floor(ideal));
    // A box needs an odd size to have a centre pixel with equal reach on both sides.
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const qreal m = (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) / (-4 * lower - 4);
    const int lowerCount = int(std::round(m));
    std::vector<int> sizes;
    for (int i = 0; i < passes; ++i) sizes.push_back(i < lowerCount ? lower : upper);
    return sizes;
}

// One box blur of radius r along rows (horizontal) or columns, on 32-bit pixels, edges clamped.
void boxPass(QImage& image, int r, bool horizontal) {
    if (r < 1) return;
    const int w = image.width(), h = image.height();
    const int lines = horizontal ? h : w, length = horizontal ? w : h;
    std::vector<QRgb> line(length);
    const qreal scale = 1.0 / (2 * r + 1);
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> QRgb& {
            return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(l))[i]
                              : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
        };
        // Results overwrite the image while later positions still need the old pixels, so the sums
        // read from this copy.
        for (int i = 0; i < length; ++i) line[i] = at(i);
        int sum[4] = {0, 0, 0, 0};
        auto add = [&](QRgb p, int sign) {
            sum[0] += sign * qAlpha(p), sum[1] += sign * qRed(p), sum[2] += sign * qGreen(p), sum[3] += sign * qBlue(p);
        };
        // Fills the window for position 0. Places beyond the end repeat the edge pixel: with r = 2
        // the first pixel counts three times.
        for (int i = -r; i <= r; ++i) add(line[qBound(0, i, length - 1)], 1);
        for (int i = 0; i < length; ++i) {
            at(i) = qRgba(qRound(sum[1] * scale), qRound(sum[2] * scale), qRound(sum[3] * scale), qRound(sum[0] * scale));
            // Moving the window on by one adds the pixel entering and removes the one leaving, so
            // the cost per pixel doesn't grow with the radius.
            add(line[qBound(0, i + r + 1, length - 1)], 1);
            add(line[qBound(0, i - r, length - 1)], -1);
        }
    }
}

}  // namespace

QImage gaussianBlur(const QImage& image, qreal sigma) {
    if (image.isNull()) return image;
    // Large sigmas blur a smaller copy: the result is as smooth and far cheaper.
    const int factor = sigma > 8 ? 4 : 1;
    // Premultiplied channels can be averaged separately without transparent pixels tinting their
    // neighbours. qMax keeps one pixel where a side shorter than the factor would divide to 0.
    QImage work = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                      .scaled(qMax(1, image.width() / factor), qMax(1, image.height() / factor),
                              Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Sigma shrinks with the copy: 24 becomes 6 on the quarter-size picture, giving radii 5, 5 and
    // 6.
    for (int size : boxesFor(sigma / factor, 3)) {
        boxPass(work, (size - 1) / 2, true);
        boxPass(work, (size - 1) / 2, false);
    }
    return work.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

FocusBlur::FocusBlur(QWidget* child, AppLifecycle* lifecycle, QWidget* parent)
    : QWidget(parent), m_child(child), m_cover(new Cover(this)), m_lifecycle(lifecycle) {
    child->setParent(this);
    m_cover->hide();
    if (lifecycle) {
        connect(lifecycle, &AppLifecycle::stateChanged, this, &FocusBlur::lifecycleChanged);
        // The signal tells only of later changes, so the present state is read here. With no
        // lifecycle m_blurred stays false and the cover never shows.
        m_blurred = lifecycle->state() != LifecycleState::Resumed;
    }
    connect(ScreenGuard::notifier(), &ScreenGuard::heldChanged, this, &FocusBlur::rebuild);
    rebuild();
    // The picture under the cover is taken again in the new colours after a theme change.
    Theme::follow(this, [this] {
        if (covered()) static_cast<Cover*>(m_cover)->take(m_child->grab().toImage());
    });
}

FocusBlur::~FocusBlur() {
    // Closing the window while it is torn down changes the lifecycle; this object no longer listens.
    if (m_lifecycle) disconnect(m_lifecycle, nullptr, this, nullptr);
    disconnect(ScreenGuard::notifier(), nullptr, this, nullptr);
}

// Asks whether the cover itself was hidden, so the answer holds even while the window isn't on
// screen, where isVisible would be false.
bool FocusBlur::covered() const { return !m_cover->isHidden(); }

void FocusBlur::lifecycleChanged(LifecycleState state) {
    const bool blurred = state != LifecycleState::Resumed;
    if (blurred == m_blurred) return;
    m_blurred = blurred;
    rebuild();
}

void FocusBlur::rebuild() {
    const bool cover = m_blurred && ScreenGuard::held() > 0;
    if (cover == covered()) return;
    if (cover) {
        // Grabs the child alone; the cover is its sibling and can't appear in the picture.
        static_cast<Cover*>(m_cover)->take(m_child->grab().toImage());
        m_cover->setGeometry(rect());
        m_cover->show();
        m_cover->raise();
    } else {
        m_cover->hide();
    }
}

void FocusBlur::resizeEvent(QResizeEvent* event) {
    m_child->setGeometry(QRect(QPoint(0, 0), event->size()));
    // The picture isn't taken again on a resize; paintEvent stretches the old one.
    m_cover->setGeometry(QRect(QPoint(0, 0), event->size()));
}
