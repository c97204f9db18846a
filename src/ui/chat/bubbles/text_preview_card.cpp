/*
 * Measures and paints a link preview card straight from its JSON map. heightFor and paint both go
 * through linesFor and pictureOf, so the height reserved for a row and the card drawn in it agree
 * as long as both get the same width. The picture is decoded on first use and then kept in a small
 * cache, because these calls repeat at each layout and repaint. A missing value falls back to
 * another field or to empty text, so a sparse map still gives a card.
 */
#include "ui/chat/bubbles/text_preview_card.h"

#include <QBuffer>
#include <QCache>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QUrl>
#include <cmath>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kDecodeWidth = 800;

QFont titleFont() {
    return AppFonts::font(14, QFont::Bold);
}
QFont descriptionFont() {
    return AppFonts::font(13);
}
QFont siteFont() {
    return AppFonts::font(12);
}

// The text in at most maxLines lines no wider than width, the last cut with an ellipsis when text is left.
QStringList linesOf(QString text, const QFont& font, qreal width, int maxLines) {
    text.replace(u'\n', u' ');
    QStringList lines;
    if (text.isEmpty()) return lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max<qreal>(width, 1));
        // On the last line allowed, all the remaining text is handed to elidedText, not just the
        // part that fits, so the ellipsis appears exactly when text is left over. With maxLines 2
        // this happens once one line is stored.
        if (lines.size() == maxLines - 1) {
            lines << QFontMetricsF(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

qreal lineHeight(const QFont& font) {
    return std::ceil(QFontMetricsF(font).height());
}

struct CardLines {
    QStringList title;
    QStringList description;
    QString last;
};

CardLines linesFor(const Json& lp, qreal width) {
    // The padding comes off both sides: a card 300 wide leaves 280 for text.
    const qreal inner = width - 2 * PreviewCardView::kPadX;
    CardLines lines;
    lines.title = linesOf(PreviewCardView::titleOf(lp), titleFont(), inner, 2);
    if (const std::optional<QString> description = json::optString(lp, "d"))
        lines.description = linesOf(*description, descriptionFont(), inner, 2);
    const QString last = PreviewCardView::lastLineOf(lp);
    lines.last = QFontMetricsF(siteFont()).elidedText(last, Qt::ElideRight, inner);
    return lines;
}

// The site line is counted even when its text is empty. paint moves down by it in that case too,
// so the two must change together.
qreal textHeight(const CardLines& lines) {
    return lines.title.size() * lineHeight(titleFont()) + lines.description.size() * lineHeight(descriptionFont()) +
           lineHeight(siteFont());
}

}  // namespace

QString PreviewCardView::linkOf(const Json& lp) {
    const Json* link = json::find(lp, "u");
    return link && !link->is_null() ? json::text(*link) : QString();
}

// Strict parsing makes a malformed link invalid instead of repairing it, so no host is shown for
// it.
QString PreviewCardView::hostOf(const Json& lp) {
    const QUrl url(linkOf(lp), QUrl::StrictMode);
    return url.isValid() ? url.host() : QString();
}

QString PreviewCardView::titleOf(const Json& lp) {
    const Json* title = json::find(lp, "t");
    return title && !title->is_null() ? json::text(*title) : hostOf(lp);
}

// The host taken from the link itself wins; the "s" text is shown only when the link yields no
// host.
QString PreviewCardView::lastLineOf(const Json& lp) {
    const QString host = hostOf(lp);
    if (!host.isEmpty()) return host;
    const Json* site = json::find(lp, "s");
    return site && !site->is_null() ? json::text(*site) : QString();
}

QImage PreviewCardView::pictureOf(const Json& lp) {
    const std::optional<QString> th = json::optString(lp, "th");
    // Checked before the cache is asked, so overlong text is neither hashed nor kept as a key.
    if (!th || th->isEmpty() || th->size() > kMaxThumbText) return {};
    // Holds up to 8 pictures, each insert costing 1, keyed by the full base64 text. The cache is
    // shared by all cards and has no lock, so calls must stay on one thread.
    static QCache<QString, QImage> decoded(8);
    if (QImage* known = decoded.object(*th)) return *known;
    const auto bytes = QByteArray::fromBase64Encoding(th->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QImage image;
    if (bytes) {
        QBuffer buffer;
        buffer.setData(*bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // In megabytes: the reader refuses an image whose decoded pixels would need more than 32,
        // and read then gives a null image.
        reader.setAllocationLimit(32);
        const QSize size = reader.size();
        // Scaled to a common width with the proportions kept: 400 × 200 becomes 800 × 400. The
        // height is held at 1 or more, since a very wide, flat picture would otherwise round down
        // to 0.
        if (size.isValid() && size.width() > 0 && size.width() != kDecodeWidth)
            reader.setScaledSize(QSize(kDecodeWidth, std::max(1, size.height() * kDecodeWidth / size.width())));
        image = reader.read();
    }
    // Failures are stored as well, as null images, so bad data is not decoded again at the next
    // repaint while it stays in the cache.
    decoded.insert(*th, new QImage(image));
    return image;
}

qreal PreviewCardView::heightFor(const Json& lp, qreal width) {
    const qreal picture = pictureOf(lp).isNull() ? 0 : kPictureHeight;
    return picture + 2 * kPadY + textHeight(linesFor(lp, width)) + kBelow;
}

void PreviewCardView::paint(QPainter& painter, const QRectF& box, const Json& lp) {
    const QRectF card(box.left(), box.top(), box.width(), box.height() - kBelow);
    painter.save();
    QPainterPath shape;
    shape.addRoundedRect(card, kRadius, kRadius);
    painter.fillPath(shape, AppColors::codeBackground());
    // Clips the picture's square corners to the card's rounded top.
    painter.setClipPath(shape);
    qreal y = card.top();
    const QImage picture = pictureOf(lp);
    if (!picture.isNull()) {
        const QRectF target(card.left(), y, card.width(), kPictureHeight);
        // Fill the box and crop what stands over.
        const QSizeF scaled = QSizeF(picture.size()).scaled(target.size(), Qt::KeepAspectRatioByExpanding);
        // Maps the visible part back to picture pixels. An 800 × 400 picture in a 300 × 140 box
        // scales to 300 × 150, so 10 is cropped in height: the source starts at y = 5 × 400 / 150
        // ≈ 13.3 and is about 373.3 high, at the full 800 width.
        const QRectF source((scaled.width() - target.width()) / 2 * picture.width() / scaled.width(),
                            (scaled.height() - target.height()) / 2 * picture.height() / scaled.height(),
                            target.width() * picture.width() / scaled.width(),
                            target.height() * picture.height() / scaled.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, picture, source);
        y += kPictureHeight;
    }
    y += kPadY;
    const CardLines lines = linesFor(lp, card.width());
    const qreal left = card.left() + kPadX;
    const qreal width = card.width() - 2 * kPadX;
    const auto draw = [&](const QString& text, const QFont& font, const QColor& colour) {
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRectF(left, y, width, lineHeight(font)), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         text);
        // y is captured by reference, so each call leaves it at the top of the next line.
        y += lineHeight(font);
    };
    for (const QString& line : lines.title) draw(line, titleFont(), AppColors::ink());
    for (const QString& line : lines.description) draw(line, descriptionFont(), AppColors::muted());
    draw(lines.last, siteFont(), AppColors::primary());
    painter.restore();
}
