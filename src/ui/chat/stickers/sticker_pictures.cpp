/*
 * Paints the built-in stickers from a table of names, emoji and gradient colours, and fits
 * ready-made pictures into a box. builtIn() wraps paintBuiltIn() in an image of its own, and both
 * look a name up first, so an unknown one yields nothing. Both painting functions save and restore
 * the painter, leaving the caller's settings as they were.
 */
#include "ui/chat/stickers/sticker_pictures.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include "core/media/stickers.h"
#include "ui/theme/app_fonts.h"

namespace sticker_pictures {

namespace {

struct Look {
    const char* name;
    const char* emoji;
    QRgb top;
    QRgb bottom;
};

// Every badge is a warm or cool gradient that reads on light and dark chat backgrounds alike.
constexpr Look kLooks[] = {
    {"hi", "👋", 0xFFFFD166, 0xFFF4A259},      {"love", "😍", 0xFFFF8FA3, 0xFFE5383B},
    {"laugh", "😂", 0xFFFFE066, 0xFFF9A825},   {"thanks", "🙏", 0xFF9BE7C4, 0xFF2A9D8F},
    {"sad", "😢", 0xFFA0C4FF, 0xFF4A6FA5},     {"angry", "😠", 0xFFFF9B71, 0xFFD62828},
    {"wow", "😮", 0xFFCDB4DB, 0xFF8E6BBF},     {"nice", "👍", 0xFFB9FBC0, 0xFF38A169},
    {"sleepy", "😴", 0xFFBDB2FF, 0xFF6D5DD3},  {"party", "🥳", 0xFFFFC6FF, 0xFFE056FD},
    {"quelm", "🤫", 0xFFD0D1FF, 0xFF7B7FD4},   {"coffee", "☕", 0xFFE6CCB2, 0xFF9C6644},
    {"onmyway", "🏃", 0xFF90E0EF, 0xFF0077B6}, {"hug", "🤗", 0xFFFFD6A5, 0xFFF08A4B},
    {"think", "🤔", 0xFFFDFFB6, 0xFFCBB26A},   {"night", "🌙", 0xFF8D99AE, 0xFF2B2D42},
};

// The names are matched exactly, case included. The pointer leads into the constant table, so it
// stays valid and nobody frees it; null means no such sticker.
const Look* lookOf(const QString& name) {
    for (const Look& look : kLooks)
        if (name == QLatin1String(look.name)) return &look;
    return nullptr;
}

}  // namespace

void paintBuiltIn(QPainter& painter, const QRectF& box, const QString& name) {
    const Look* look = lookOf(name);
    if (!look || box.isEmpty()) return;
    const qreal side = std::min(box.width(), box.height());
    // The largest centred square: a box of 200 by 100 gives a side of 100, starting 50 from the
    // left.
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A white rim around the badge, as printed stickers have.
    QPainterPath rim;
    rim.addRoundedRect(square.adjusted(side * 0.03, side * 0.03, -side * 0.03, -side * 0.03), side * 0.22, side * 0.22);
    painter.fillPath(rim, QColor(Qt::white));
    QPainterPath badge;
    // With a side of 100 the rim runs from 3 to 97 and the badge from 7 to 93, leaving 4 of white
    // all round. The corner radii, 22 and 18, differ by the same 4, so the rim stays even at the
    // corners.
    const QRectF inner = square.adjusted(side * 0.07, side * 0.07, -side * 0.07, -side * 0.07);
    badge.addRoundedRect(inner, side * 0.18, side * 0.18);
    QLinearGradient fill(inner.topLeft(), inner.bottomLeft());
    fill.setColorAt(0, QColor::fromRgba(look->top));
    fill.setColorAt(1, QColor::fromRgba(look->bottom));
    painter.fillPath(badge, fill);
    // The emoji, then its word on a band at the bottom.
    QFont emoji = AppFonts::withEmoji(AppFonts::font(side * 0.40));
    painter.setFont(emoji);
    painter.setPen(QColor(Qt::black));
    const QRectF face(inner.left(), inner.top() + side * 0.04, inner.width(), inner.height() * 0.66);
    painter.drawText(face, Qt::AlignCenter, QString::fromUtf8(look->emoji));
    const QString word = StickerBook::labelOf(name);
    QFont caption = AppFonts::font(side * 0.12, QFont::ExtraBold);
    const qreal room = inner.width() - side * 0.08;
    // The word shrinks a pixel at a time until it fits the room, 78 for a side of 100, but not
    // below 6 pixels, even if it is still too wide.
    while (caption.pixelSize() > 6 && QFontMetricsF(caption).horizontalAdvance(word) > room)
        caption.setPixelSize(caption.pixelSize() - 1);
    const QRectF band(inner.left() + side * 0.04, inner.top() + inner.height() * 0.68, room, inner.height() * 0.26);
    painter.setFont(caption);
    painter.setPen(QColor(Qt::white));
    painter.drawText(band.translated(0, side * 0.008), Qt::AlignCenter, word);
    painter.restore();
}

QImage builtIn(const QString& name, int side) {
    if (!lookOf(name) || side <= 0) return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the badge does not cover the corners.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintBuiltIn(painter, QRectF(0, 0, side, side), name);
    return image;
}

void paintContained(QPainter& painter, const QRectF& box, const QImage& picture) {
    if (picture.isNull() || box.isEmpty()) return;
    // Small pictures are enlarged too. One of 512 by 256 in a box of 100 becomes 100 by 50,
    // starting 25 down.
    const QSizeF fitted = QSizeF(picture.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2,
                        fitted.width(), fitted.height());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, picture);
    painter.restore();
}

}  // namespace sticker_pictures
