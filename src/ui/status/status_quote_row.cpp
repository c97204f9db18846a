/*
 * Builds and paints the small picture beside a quoted status. The reply's JSON gives a still from
 * "th" or, failing that, an integer "bg" colour; with neither there is no picture at all. Decoded
 * stills are cached by their base64 text, so replies quoting the same still share one decoded
 * image.
 */
#include "ui/status/status_quote_row.h"

#include <QPainterPath>

#include "ui/status/still_cache.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

int decoded = 0;

// The "th" text → the decoded still.
StillCache& pictures() {
    static StillCache cache(StatusQuotePicture::kCacheSize);
    return cache;
}

QImage stillOf(const QString& th) {
    if (const std::optional<QImage> known = pictures().find(th)) return *known;
    ++decoded;
    const QImage image = stillFromBase64(th);
    // A failed decode is not cached, so the same unusable text is tried and counted again on the
    // next call.
    if (image.isNull()) return {};
    pictures().insert(th, image);
    return image;
}

}  // namespace

std::optional<StatusQuotePicture> StatusQuotePicture::of(const Json& reply) {
    if (json::string(reply, "in") != u"status") return std::nullopt;
    StatusQuotePicture picture;
    picture.video = json::flag(reply, "v");
    if (const std::optional<QString> th = json::optString(reply, "th")) picture.still = stillOf(*th);
    if (!picture.still.isNull()) return picture;
    if (const Json* bg = json::find(reply, "bg"); bg && bg->is_number_integer()) {
        // Read as 64 bits first, since an opaque ARGB value such as 0xFF3B3486 exceeds a signed
        // 32-bit integer; the cast then keeps the low 32 bits.
        picture.colour = quint32(bg->get<qint64>());
        return picture;
    }
    return std::nullopt;
}

void StatusQuotePicture::paint(QPainter& painter, const QRectF& box) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath frame;
    frame.addRoundedRect(box, kRadius, kRadius);
    painter.setClipPath(frame);
    if (!still.isNull()) {
        // Covering the box, cut to it.
        const QSizeF covered = QSizeF(still.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        // Centred so that the overflow is clipped evenly: a 100x50 still in a 40x40 box is scaled
        // to 80x40 and loses 20 on the left and right.
        painter.drawImage(QRectF(box.center() - QPointF(covered.width() / 2, covered.height() / 2), covered), still);
        if (video) {
            painter.setFont(AppIcons::font(20));
            painter.setPen(QColor(0, 0, 0, 110));
            painter.drawText(box.translated(0, 1), Qt::AlignCenter, AppIcons::glyph(Icon::PlayArrow));
            painter.setPen(Qt::white);
            painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(Icon::PlayArrow));
        }
    } else if (colour) {
        painter.fillRect(box, QColor::fromRgba(*colour));
        painter.setFont(AppFonts::font(13, QFont::Bold));
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, QStringLiteral("Aa"));
    }
    painter.restore();
}

int StatusQuotePicture::decodedForTests() { return decoded; }
