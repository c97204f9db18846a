/*
 * Builds a blurred black copy of a rounded card and draws it slightly below the card's place. Blur
 * and drop both derive from the elevation, and margin adds them to give the room a widget must
 * leave. Blurring is costly, so paint keeps finished images in a cache shared by its callers and
 * only positions them and sets the opacity on later calls.
 */
#include "ui/kit/shadow.h"

#include <QCache>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <vector>

#include "ui/theme/app_colors.h"

namespace shadow {

namespace {

// Elevation 4 gives a blur of 8 and a drop of 2, so a margin of 10.
int blurOf(int elevation) { return 2 * elevation; }
int dropOf(int elevation) { return (elevation + 1) / 2; }

// One box blur pass over the alpha channel, along rows or along columns.
void blurPass(QImage& image, int radius, bool rows) {
    const int width = image.width();
    const int height = image.height();
    const int lines = rows ? height : width;
    const int length = rows ? width : height;
    // The line is copied first because the results are written over the pixels that later sums
    // still need.
    std::vector<int> alpha(length);
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> QRgb& {
            return reinterpret_cast<QRgb*>(image.scanLine(rows ? line : i))[rows ? i : line];
        };
        for (int i = 0; i < length; ++i) alpha[i] = qAlpha(at(i));
        int sum = 0;
        // Positions outside the line take the nearest end pixel, so the divisor is the same
        // everywhere.
        for (int i = -radius; i <= radius; ++i) sum += alpha[std::clamp(i, 0, length - 1)];
        const int span = 2 * radius + 1;
        for (int i = 0; i < length; ++i) {
            const int value = sum / span;
            at(i) = qRgba(0, 0, 0, value);
            // Slides the window by one pixel, adding the one that enters and taking off the one
            // that leaves, so the cost does not grow with the radius.
            sum += alpha[std::min(i + radius + 1, length - 1)] - alpha[std::max(i - radius, 0)];
        }
    }
}

QImage shadowImage(QSize card, qreal radius, int elevation) {
    const int blur = blurOf(elevation);
    QImage image(card + QSize(2 * blur, 2 * blur), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the blur touches the pixels directly.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRectF(QPointF(blur, blur), QSizeF(card)), radius, radius);
    }
    // Three box passes come close to a gaussian blur.
    for (int pass = 0; pass < 3; ++pass) {
        blurPass(image, blur / 3 + 1, true);
        blurPass(image, blur / 3 + 1, false);
    }
    return image;
}

}  // namespace

int margin(int elevation) { return blurOf(elevation) + dropOf(elevation); }

void paint(QPainter& painter, const QRectF& card, qreal radius, int elevation) {
    static QCache<QString, QImage> cache(64);
    const QSize size = card.size().toSize();
    if (size.isEmpty()) return;
    // The theme is not in the key, because the image is plain black and only the opacity below
    // depends on it.
    const QString key = QStringLiteral("%1x%2-%3-%4").arg(size.width()).arg(size.height()).arg(radius).arg(elevation);
    QImage* image = cache.object(key);
    if (!image) {
        image = new QImage(shadowImage(size, radius, elevation));
        // The cache owns the image from here and may delete it on a later insert, so the pointer
        // is good for this call only.
        cache.insert(key, image);
    }
    const int blur = blurOf(elevation);
    painter.save();
    // A dark ground needs a deeper shadow to show at all.
    painter.setOpacity(AppColors::dark() ? 0.6 : 0.3);
    // The image is larger than the card by the blur on each side: for a card top at 100 and
    // elevation 4 it starts at 100 - 8 + 2 = 94.
    painter.drawImage(QPointF(card.left() - blur, card.top() - blur + dropOf(elevation)), *image);
    painter.restore();
}

}  // namespace shadow
