/*
 * Draws wallpapers into pixmaps and shows them in widgets. The value's base colour or gradient is
 * filled first; for a doodle value a layout step then works out where each drawing goes, and a
 * paint step draws them one by one in a moved and turned painter. The view paints from a kept
 * pixmap guarded by a text key, so whatever changes the picture has to be part of that key. The
 * chat version listens to its session and to the account-wide holder, and passes the resolved
 * value to setShows, which ignores an equal one.
 */
#include "ui/chat/wallpaper/wallpaper_view.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>
#include <random>

#include "core/chat/models.h"
#include "core/session/session.h"
#include "ui/chat/wallpaper/wallpapers.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

// One cell's numbers: the same seed always gives the same sequence.
class CellDraws {
public:
    // The offsets keep the seed positive for the lowest place asked about, row 0 and column -2,
    // the left neighbour of an odd row's column -1. Row 0, column 0 gives 104729 + 15838 + 271 =
    // 120838.
    CellDraws(int row, int column)
        : m_generator(static_cast<std::uint32_t>((row + 1) * 104729 + (column + 2) * 7919 + 271)) {}
    // n must be above zero. The standard fixes what mt19937 returns but not what its distributions
    // do with it, so a plain remainder gives the same pattern with every library.
    int below(int n) { return static_cast<int>(m_generator() % static_cast<std::uint32_t>(n)); }
    // At least 0 and below 1, as the largest draw is one less than the divisor.
    double real() { return static_cast<double>(m_generator()) / 4294967296.0; }

private:
    std::mt19937 m_generator;
};

// Repeats the first draw of a cell without laying that cell out. It has to stay the same draw with
// the same bound as the first one in layout, or neighbours would disagree about each other.
int firstDraw(int row, int column) { return CellDraws(row, column).below(4); }

// An arc of the ellipse centred (cx, cy) of the width and height, in units of r, from the start angle
// sweeping the sweep (radians, clockwise on the screen).
QRectF ellipseBox(double cx, double cy, double w, double h, double r) {
    return {(cx - w / 2) * r, (cy - h / 2) * r, w * r, h * r};
}
void arcTo(QPainterPath& path, double cx, double cy, double w, double h, double start, double sweep, double r,
           bool move) {
    // With move the arc starts a new piece of the path; without it Qt joins the arc to the current
    // point by a straight line.
    const QRectF box = ellipseBox(cx, cy, w, h, r);
    // Qt counts angles anticlockwise in degrees
    if (move) path.arcMoveTo(box, -qRadiansToDegrees(start));
    path.arcTo(box, -qRadiansToDegrees(start), -qRadiansToDegrees(sweep));
}

}  // namespace

// ---- The pattern ----

QList<DoodlePlacement> DoodlePainter::layout(QSizeF size, double scale) {
    QList<DoodlePlacement> placements;
    const double a = kCell * scale;
    if (a <= 0 || size.width() <= 0 || size.height() <= 0) return placements;
    // Rounding up covers a cell that is only partly inside: a height of 100 at scale 1 is 2.27
    // cells, so 3 rows.
    const int rows = static_cast<int>(std::ceil(size.height() / a));
    const int columns = static_cast<int>(std::ceil(size.width() / a));
    placements.reserve(rows * (columns + 1));
    for (int row = 0; row < rows; ++row) {
        const bool odd = row % 2 == 1;
        // Odd rows sit half a cell to the right, so they begin one column earlier; column -1 is
        // then centred on the left edge before its jitter.
        for (int column = odd ? -1 : 0; column < columns; ++column) {
            // The order of the draws is part of the picture: one more or one fewer changes
            // everything that follows it in the cell.
            CellDraws draws(row, column);
            const int first = draws.below(4);
            // One cell in four asks for the mascot and yields if its left neighbour's first draw
            // was 0 too. The test reads the neighbour's draw, not its outcome, so no earlier
            // result has to be remembered and two mascots never stand side by side.
            bool mascot = first == 0 && firstDraw(row, column - 1) != 0;
            if (mascot && row > 0) {
                // The two cells above that touch this one depend on the row's shift: row 2, column
                // 3 looks at columns 2 and 3 of row 1, while row 1, column 3 looks at columns 3
                // and 4 of row 0.
                const int left = odd ? column : column - 1;
                mascot = firstDraw(row - 1, left) != 0 && firstDraw(row - 1, left + 1) != 0;
            }
            DoodlePlacement place;
            place.motif = mascot ? 0 : draws.below(9) + 1;
            const double r1 = draws.real();
            // Mascots measure 29 to 33 units and the small motifs 15 to 23.
            const double s = mascot ? r1 * 4 + 29 : r1 * 8 + 15;
            const double r2 = draws.real();
            const double r3 = draws.real();
            const double r4 = draws.real();
            // Bigger drawings stray less from their cell's centre: 12.25 units at size 15, 7.05 at
            // 23 and only 0.55 at 33.
            const double jitter = std::max(0.0, 22 - 0.65 * s);
            place.x = (column + 0.5) * a + (odd ? a / 2 : 0) + (2 * r2 - 1) * jitter * scale;
            place.y = (row + 0.5) * a + (2 * r3 - 1) * jitter * scale;
            place.size = s * scale;
            place.rotation = (2 * r4 - 1) * (mascot ? 14 : 30);
            placements.append(place);
        }
    }
    return placements;
}

void DoodlePainter::paint(QPainter& painter, QSizeF size) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawings in the edge cells reach past the area, so they are cut here.
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    for (const DoodlePlacement& place : layout(size, m_scale)) {
        painter.save();
        painter.translate(place.x, place.y);
        painter.rotate(place.rotation);
        // The motifs are drawn in units of half their size around the origin.
        motif(painter, place.motif, place.size / 2);
        painter.restore();
    }
    painter.restore();
}

void DoodlePainter::motif(QPainter& painter, int number, double r) const {
    // The line width follows the scale and not the motif's size, so large and small motifs have
    // equally thick lines.
    QPen stroke(m_ink, kStroke * m_scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const auto strokePath = [&](const QPainterPath& path) {
        painter.setPen(stroke);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    const auto fillPath = [&](const QPainterPath& path) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_ink);
        painter.drawPath(path);
    };
    const auto p = [r](double x, double y) { return QPointF(x * r, y * r); };
    QPainterPath path;
    switch (number) {
    case 0: {  // the mascot
        QPainterPath body;
        body.addEllipse(p(0, 0.1), 0.8 * r, 0.8 * r);
        strokePath(body);
        QPainterPath tuft(p(-0.2, -0.68));
        tuft.quadTo(p(-0.3, -1.05), p(-0.02, -0.9));
        tuft.quadTo(p(0.1, -1.12), p(0.2, -0.7));
        strokePath(tuft);
        QPainterPath beak(p(0.78, -0.12));
        beak.lineTo(p(1.12, 0.02));
        beak.lineTo(p(0.78, 0.18));
        strokePath(beak);
        QPainterPath eye;
        eye.addEllipse(p(0.34, -0.18), 0.09 * r, 0.09 * r);
        fillPath(eye);
        QPainterPath smile;
        // Clockwise from just under the right end, through the bottom, to just under the left end.
        arcTo(smile, 0.12, 0.42, 0.9, 0.6, 0.2, M_PI - 0.4, r, true);
        strokePath(smile);
        QPainterPath wing;
        arcTo(wing, -0.42, 0.12, 0.5, 0.7, -M_PI / 2, M_PI, r, true);
        strokePath(wing);
        return;
    }
    case 1:  // a heart
        path.moveTo(p(0, 0.8));
        path.cubicTo(p(-1.3, -0.1), p(-0.5, -1.1), p(0, -0.35));
        path.cubicTo(p(0.5, -1.1), p(1.3, -0.1), p(0, 0.8));
        return strokePath(path);
    case 2:  // a speech bubble
        path.addRoundedRect(QRectF(p(-1, -0.7), p(1, 0.7)), 0.44 * r, 0.44 * r);
        path.moveTo(p(-0.4, 0.7));
        path.lineTo(p(-0.6, 1.1));
        path.lineTo(p(-0.05, 0.7));
        return strokePath(path);
    case 3:  // a star
        for (int k = 0; k < 10; ++k) {
            // Ten points 36 degrees apart, starting at the top, alternate between the outer and
            // the inner radius.
            const double angle = k * M_PI / 5 - M_PI / 2;
            const double distance = k % 2 == 0 ? 1 : 0.45;
            const QPointF at = p(distance * std::cos(angle), distance * std::sin(angle));
            if (k == 0)
                path.moveTo(at);
            else
                path.lineTo(at);
        }
        path.closeSubpath();
        return strokePath(path);
    case 4: {  // a note
        QPainterPath head;
        head.addEllipse(p(-0.3, 0.6), 0.35 * r, 0.25 * r);
        fillPath(head);
        path.moveTo(p(0.03, 0.6));
        path.lineTo(p(0.03, -0.8));
        path.quadTo(p(0.7, -0.5), p(0.5, 0));
        return strokePath(path);
    }
    case 5:  // a leaf
        path.moveTo(p(0, -1));
        path.quadTo(p(0.9, 0), p(0, 1));
        path.quadTo(p(-0.9, 0), p(0, -1));
        path.moveTo(p(0, -0.7));
        path.lineTo(p(0, 1.2));
        return strokePath(path);
    case 6:  // three dots
        for (double x : {-0.8, 0.0, 0.8}) path.addEllipse(p(x, 0), 0.22 * r, 0.22 * r);
        return fillPath(path);
    case 7:  // a padlock
        path.addRoundedRect(QRectF(p(-0.8, -0.3), p(0.8, 0.9)), 0.2 * r, 0.2 * r);
        // The upper half of an ellipse; its ends at -0.05 lie below the body's top edge at -0.3.
        arcTo(path, 0, -0.05, 1, 1.4, M_PI, M_PI, r, true);
        return strokePath(path);
    case 8:  // a paper plane
        path.moveTo(p(-1, 0));
        path.lineTo(p(1, -0.7));
        path.lineTo(p(0.2, 0.8));
        path.closeSubpath();
        path.moveTo(p(1, -0.7));
        path.lineTo(p(-0.1, 0.15));
        return strokePath(path);
    case 9:  // a crescent
        arcTo(path, 0, 0, 2, 2, 0.35 * M_PI, 1.3 * M_PI, r, true);
        // Runs back from 279 to 81 degrees on a smaller circle set to the right, joined to the end
        // of the outer arc.
        arcTo(path, 0.35, -0.1, 1.5, 1.5, 1.55 * M_PI, -1.1 * M_PI, r, false);
        return strokePath(path);
    default:
        return;
    }
}

// ---- The view ----

WallpaperView::WallpaperView(Json shows, double scale, QWidget* parent)
    : QWidget(parent), m_shows(std::move(shows)), m_scale(scale) {
    // Qt does not clear the widget before painting now, so paintEvent has to cover all of it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    Theme::follow(this, [this] {
        // Drops only this view's key; the dark flag inside the key is what makes the shared
        // picture count as outdated.
        m_cacheKey.clear();
        update();
    });
}

void WallpaperView::setShows(Json shows) {
    // ChatWallpaper calls this at every change of its session, so without this test each one would
    // repaint and emit the signal.
    if (shows == m_shows) return;
    m_shows = std::move(shows);
    m_cacheKey.clear();
    update();
    emit showsChanged();
}

QColor WallpaperView::inkOver(const QColor& base) {
    QColor ink = Wallpapers::isDark(base) ? QColor::fromRgb(0xD9, 0xD5, 0xFF) : QColor::fromRgb(0x3B, 0x34, 0x86);
    ink.setAlpha(Wallpapers::isDark(base) ? 26 : 24);
    return ink;
}

QPixmap WallpaperView::picture(const Json& shows, double scale, QSize size, qreal pixelRatio) {
    // The size is in logical pixels: 400 by 300 at a ratio of 2 makes 800 by 600 real ones, and
    // setting the ratio lets the painter keep using logical coordinates.
    QPixmap pixmap(size * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    const QColor base = Wallpapers::baseColour(shows);
    QPainter painter(&pixmap);
    const QRectF area(QPointF(0, 0), QSizeF(size));
    if (const std::optional<QLinearGradient> gradient = Wallpapers::gradientOf(shows))
        painter.fillRect(area, QBrush(*gradient));
    else
        painter.fillRect(area, base);
    if (Wallpapers::hasDoodles(shows)) DoodlePainter(inkOver(base), scale).paint(painter, area.size());
    return pixmap;
}

void WallpaperView::paintEvent(QPaintEvent*) {
    // Holds each input of picture() and the theme's dark flag; a new input has to be added here or
    // an old picture would stay.
    const QString key = QStringLiteral("%1|%2x%3|%4|%5|%6")
                            .arg(QString::fromUtf8(json::dump(m_shows)))
                            .arg(width())
                            .arg(height())
                            .arg(devicePixelRatioF())
                            .arg(AppColors::dark())
                            .arg(m_scale);
    if (key != m_cacheKey || m_cache.isNull()) {
        // The last picture drawn serves the next view of the same wallpaper and size, so that each chat
        // opened over the same doodles shares it instead of drawing them again. It is never freed: a
        // pixmap must not be destroyed after the application.
        static auto* lastKey = new QString;
        static auto* last = new QPixmap;
        if (key != *lastKey || last->isNull()) {
            *last = picture(m_shows, m_scale, size(), devicePixelRatioF());
            *lastKey = key;
        }
        // The copy shares its pixels with the common picture and stays whole when another
        // wallpaper replaces that one.
        m_cache = *last;
        m_cacheKey = key;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_cache);
}

// ---- Behind a chat ----

ChatWallpaper::ChatWallpaper(Session& session, qint64 chatId, QWidget* parent)
    : WallpaperView(Json("zuli"), kChatScale, parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("chat-wallpaper"));
    // Asking for the holder also makes it and starts the stored value's read if nobody has yet;
    // the signal then brings that value.
    connect(&Wallpapers::allOf(session), &WallpaperHolder::changed, this, &ChatWallpaper::follow);
    // a chat's own value arrives with its local map
    connect(&session, &Session::changed, this, &ChatWallpaper::follow);
    follow();
}

void ChatWallpaper::follow() {
    if (!m_session) return;
    // Stays null when the chat is unknown or has no value of its own, which resolve takes as not
    // set.
    Json own;
    if (const std::optional<ChatInfo> chat = m_session->chatById(m_chatId)) {
        if (const Json* value = json::find(chat->local(), Wallpapers::kChatKey)) own = *value;
    }
    setShows(Wallpapers::resolve(own, Wallpapers::allOf(*m_session).value()));
}
