/*
 * Draws the round face of a status entry, picking the richest thing the post allows: its still,
 * its words, an icon or the name's initials. paint reads the post's JSON and gets the still
 * through stillOf, which looks in a cache keyed by post id before decoding, so repaints stay
 * cheap. Words are broken into lines and placed by hand, while the plain icon and the camera mark
 * over a still share one routine. The cache and the decode counter are shared by all faces in the
 * process.
 */
#include "ui/status/status_face.h"

#include <QPainterPath>
#include <QTextLayout>
#include <optional>

#include "core/chat/labels.h"
#include "core/media/status_posts.h"
#include "ui/kit/avatars.h"
#include "ui/status/still_cache.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kIcon = 20;
constexpr int kMargin = 7;
constexpr int kMaxLines = 3;
constexpr double kLineHeight = 1.15;

int decoded = 0;

// Post id → its decoded still (null for a post without a usable one).
StillCache& stills() {
    static StillCache cache(status_face::kCacheSize);
    return cache;
}

QImage decodeStill(const std::optional<Json>& media) {
    // Counted before the checks, so a call that finds no media or no "th" raises the number too.
    ++decoded;
    if (!media) return {};
    const std::optional<QString> th = json::optString(*media, "th");
    if (!th) return {};
    return stillFromBase64(*th);
}

QImage stillOf(const Json& post, const std::optional<Json>& media) {
    const std::optional<QString> sid = json::optString(post, "sid");
    // Without an id there is no cache key, so such a post is decoded again on each paint.
    if (!sid) return decodeStill(media);
    // A cached null image is also a hit, which spares a post without a usable still from a new
    // attempt on every repaint.
    if (const std::optional<QImage> known = stills().find(*sid)) return *known;
    const QImage still = decodeStill(media);
    stills().insert(*sid, still);
    return still;
}

// White words in the circle: at most three lines, the last cut with an ellipsis, centred in the margin.
void paintWords(QPainter& painter, const QRectF& box, const QString& words) {
    // The circle is fixed, so its words keep their size whatever the user's text size.
    const QFont font = AppFonts::font(status_face::textPoints(words) / AppFonts::scale(), QFont::Bold);
    const QFontMetricsF metrics(font);
    const QRectF inner = box.adjusted(kMargin, kMargin, -kMargin, -kMargin);
    QTextLayout layout(words, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width has to be set before textStart and textLength are used, since it decides where
        // the line breaks.
        line.setLineWidth(inner.width());
        if (lines.size() == kMaxLines - 1) {
            // The last line takes the rest, cut to fit.
            lines << metrics.elidedText(words.mid(line.textStart()).simplified(), Qt::ElideRight, inner.width());
            break;
        }
        lines << words.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const double step = metrics.height() * kLineHeight;
    // The gap after the last line is left out, so the block is truly centred: three lines of
    // height h take 3.45h - 0.15h = 3.3h and start 1.65h above the middle.
    const double total = step * lines.size() - (step - metrics.height());
    double top = inner.center().y() - total / 2;
    painter.setFont(font);
    painter.setPen(Qt::white);
    for (const QString& line : lines) {
        painter.drawText(QRectF(box.left(), top, box.width(), metrics.height()), Qt::AlignHCenter | Qt::AlignVCenter, line);
        top += step;
    }
}

void paintIcon(QPainter& painter, const QRectF& box, Icon icon, bool shadow) {
    painter.setFont(AppIcons::font(kIcon));
    // The dark copy goes first and one unit lower, so the white glyph stays readable on a bright
    // still.
    if (shadow) {
        painter.setPen(QColor(0, 0, 0, 120));
        painter.drawText(box.translated(0, 1), Qt::AlignCenter, AppIcons::glyph(icon));
    }
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(icon));
}

}  // namespace

namespace status_face {

// Counts code points, not UTF-16 units: four emoji outside the basic plane are 8 QChars but still
// get 14.
int textPoints(const QString& words) { return words.toUcs4().size() <= 4 ? 14 : 8; }

int stillsDecodedForTests() { return decoded; }

void paint(QPainter& painter, const QRectF& box, const Json* post, bool mine, const QString& name) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(box);
    const std::optional<Json> media = post ? json::optObject(*post, "m") : std::nullopt;
    const bool video = post && isVideoStatus(*post);
    const QImage still = post && media ? stillOf(*post, media) : QImage();
    // The conversion to QRgb keeps the low 32 bits, so a colour stored as a negative number works
    // too: -1 becomes 0xFFFFFFFF.
    const QColor colour = QColor::fromRgba(QRgb(post ? json::optInt(*post, "bg").value_or(kDefaultColour) : kDefaultColour));
    if (!still.isNull()) {
        Avatar::paintShape(painter, box, QString(), colour, false, still);
        if (video) paintIcon(painter, box, Icon::Videocam, true);
    } else if (post && !media) {
        painter.fillPath(circle, colour);
        QString words = json::string(*post, "b").trimmed();
        if (words.isEmpty()) words = QStringLiteral("Aa");
        paintWords(painter, box, words);
    } else if (post && mine) {
        painter.fillPath(circle, colour);
        paintIcon(painter, box, video ? Icon::Videocam : Icon::Image, false);
    } else {
        // Reached without a post, and for someone else's photo or video that has no usable still.
        Avatar::paintShape(painter, box, initialsOf(name), QColor::fromRgba(colourFor(name)), false);
    }
    painter.restore();
}

}  // namespace status_face
