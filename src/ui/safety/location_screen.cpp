/*
 * Shows a chat's live locations on a map and lets the user share, pause, tune or send their own
 * position. Session and LocationSharer hold the state; their changed signals lead to redraw(),
 * which reads the people afresh and rebuilds circles, markers, chips and panel from them. User
 * actions run as detached coroutines that ask LocationAccess or the sharer, and each checks after
 * a wait that the screen still exists. While a start or stop is pending, m_sharingOverride makes
 * the panel show the wanted state. The map helpers at the top serve other maps too, and
 * LiveShareBar is a smaller view of the same sharer.
 */
#include "ui/safety/location_screen.h"

#include <QCoro/QCoroSignal>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <algorithm>
#include <cmath>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/safety/family_places.h"
#include "core/safety/location_pin.h"
#include "core/session/session.h"
#include "platform/location_access.h"
#include "platform/map/tile_layer.h"
#include "ui/kit/bits.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/round_button.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/safety/family_map.h"
#include "ui/safety/location_sheet.h"
#include "ui/safety/vector_map.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

// ---- Tiles and camera limits ----

const ColourMatrix& ourTileFilter() {
    // Each row mixes red, green and blue into one output channel, and the weights of a row add up
    // to 1, so white and greys stay as they are. Strong colours move towards grey: a pure red of
    // 255, 0, 0 becomes about 165, 24, 24. Alpha passes unchanged. Keep the sums at 1 when
    // changing the numbers, or the whole map gets a tint.
    static const ColourMatrix matrix{{
        {0.646, 0.322, 0.032, 0, 0},
        {0.096, 0.872, 0.032, 0, 0},
        {0.096, 0.322, 0.582, 0, 0},
        {0, 0, 0, 1, 0},
    }};
    return matrix;
}

namespace {

constexpr char kUserAgent[] = "app.quilvaret.desktop";

// The co_return is not reached, but it makes this a coroutine. The exception is therefore kept in
// the task and comes out where the tile is awaited, like any failed download, and not at the call.
QCoro::Task<QByteArray> noTile() {
    throw std::runtime_error("signed out");
    co_return QByteArray();
}

}  // namespace

// The layer can outlive the session's Api, so the fetch holds it weakly and gives a failing task
// once it is gone. The server's address is copied for the same reason. Tile z 3, x 4, y 2 is asked
// for as /api/v1/tiles/3/4/2 under that address.
std::shared_ptr<TileLayer> ourTiles(Api& api) {
    const QPointer<Api> client(&api);
    const QString base = api.base();
    TileLayer::Fetch fetch = [client, base](TileId tile) {
        if (!client) return noTile();
        const QUrl url(base + QStringLiteral("/api/v1/tiles/%1/%2/%3").arg(tile.z).arg(tile.x).arg(tile.y));
        // Api::fetch adds the bearer token, and only because the address is the account's own server.
        return client->fetch(url, {{"User-Agent", kUserAgent}, {"Accept", "image/png,image/*"}});
    };
    return std::make_shared<TileLayer>(std::move(fetch), ourTileFilter());
}

// At zoom z the world is 256 * 2^z pixels wide, so log2(side / 256) is the zoom at which it just
// covers the longer side: 2048 pixels give 3. Smaller views stop at 2, and so does a view without
// a size yet, for which the logarithm has no use.
double worldZoom(QSizeF size) {
    const double side = std::max(size.width(), size.height());
    if (!(side > 0)) return 2;
    return std::max(2.0, std::log2(side / 256));
}

GeoBounds worldEdges() {
    return MapView::worldBounds();
}

void addOurMap(MapView* map, Api& api) {
    // A dark screen shows the map in its night colours.
    Theme::follow(map, [map] { map->setNight(AppColors::dark()); });
    // The link to the theme above is made in either case; without our map just the tiles are left
    // out.
    if (!OurMap::shown()) return;
    auto* base = new OurMap(api, map, ourTiles(api));
    base->start();
}

namespace {

// Follows the view's size, so that the world always fills it.
class WorldFill : public QObject {
public:
    // Applies the limit at once as well, because the map may already have its size and no resize
    // may follow.
    explicit WorldFill(MapView* map) : QObject(map), m_map(map) { map->installEventFilter(this); apply(); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) apply();
        return false;
    }

private:
    void apply() { m_map->setZoomLimits(worldZoom(m_map->size()), m_map->maxZoom()); }
    MapView* m_map;
};

}  // namespace

// The two limits work together: the bounds keep the camera on the world, and the lowest zoom,
// renewed with each resize, keeps the world at least as large as the view.
void keepWorldFilled(MapView* map) {
    map->setBounds(worldEdges());
    new WorldFill(map);
}

// ---- Time texts and chat probes ----

QString untilText(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    // Days are counted by local calendar date and not by spans of 24 hours: at 23:50 a time of
    // 00:10 is already "tomorrow". Times that have passed give a negative count and show as a bare
    // clock time.
    const qint64 days = Clock::now().toLocalTime().date().daysTo(local.date());
    if (days < 1) return clockLabel(local);
    if (days == 1) return QStringLiteral("tomorrow ") + clockLabel(local);
    return dayMonthText(local) + u' ' + clockLabel(local);
}

// Asks the sources in order: my own running share, then the session's table for the chat, then
// what is stored with the chat. The session's table settles the answer even when it is empty, so
// old stored entries cannot bring back a share that has ended.
bool liveLocationsIn(Session& session, const ChatInfo& chat) {
    const qint64 chatId = chat.id().value_or(-1);
    if (const LocationSharer* sharer = sharerIfAny(session); sharer && sharer->isSharing(chatId)) return true;
    if (session.hasLiveLocations(chatId)) return !session.liveLocations(chatId).isEmpty();
    const Json* stored = json::find(chat.local(), "locations");
    if (!stored || !stored->is_string()) return false;
    // The stored value is a string that itself holds JSON, so it is parsed a second time. Text
    // that does not parse, or is not an object, counts as no locations.
    const std::optional<Json> decoded = json::parse(QByteArray::fromStdString(stored->get<std::string>()));
    return decoded && decoded->is_object() && !decoded->empty();
}

QList<MapPerson> mapPeople(const Session& session, qint64 chatId) {
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    const QHash<qint64, Json> table = session.liveLocations(chatId);
    QList<qint64> ids = table.keys();
    // A QHash gives its keys in no fixed order. Without sorting, people would change places among
    // the chips and in the numbered object names from one redraw to the next.
    std::sort(ids.begin(), ids.end());
    QList<MapPerson> people;
    for (const qint64 memberId : ids) {
        const Json& entry = table[memberId];
        const Json* lat = json::find(entry, "lat");
        const Json* lng = json::find(entry, "lng");
        // An entry without two numeric coordinates is left out entirely, since a default of 0, 0
        // would put the person at a real spot on the map.
        if (!lat || !lng || !lat->is_number() || !lng->is_number()) continue;
        MapPerson person;
        person.point = {lat->get<double>(), lng->get<double>()};
        person.name = QStringLiteral("Member");
        if (chat)
            for (const Member& member : chat->members())
                if (json::optInt(member.map(), "member_id") == memberId) person.name = member.name();
        // The colour comes from the name, so marker, circle and chip of one person match. It must
        // be set after the member lookup, or everyone would get the colour of "Member".
        person.colour = QColor::fromRgba(colourFor(person.name));
        person.precision = LocationPrecision::byId(json::optString(entry, "p"));
        if (const auto at = json::optString(entry, "at")) person.seen = parseUtcTime(*at);
        if (const auto moved = json::optString(entry, "moved")) person.moved = parseUtcTime(*moved);
        if (person.seen) person.seen = person.seen->toLocalTime();
        if (person.moved) person.moved = person.moved->toLocalTime();
        people << person;
    }
    return people;
}

// Exact is the usual case and goes unmentioned; a coarser precision is named, so nobody takes the
// marker for the true spot. Times that were not sent are left out, which can leave the bare name.
QString personLabel(const MapPerson& person) {
    QStringList parts{person.name};
    if (person.precision.id != u"exact") parts << person.precision.label.toLower();
    if (person.seen) parts << QStringLiteral("seen ") + agoLabel(*person.seen);
    if (person.moved) parts << QStringLiteral("moved ") + agoLabel(*person.moved);
    return parts.join(QStringLiteral(" · "));
}

// ---- Markers ----

namespace {

// A person on the map: the label on a rounded ground over an icon in the person's colour.
class PersonMarker : public QWidget {
public:
    PersonMarker(const MapPerson& person, QWidget* parent = nullptr)
        : QWidget(parent), m_label(personLabel(person)), m_colour(person.colour),
          m_icon(person.precision.id == u"exact" ? Icon::Place : Icon::PersonPinCircle) {
        // The size is fixed whatever the label says, so the icon stays at the same point of the
        // widget: the lowest 32 pixels hold the icon, and the label grows down from the top.
        setFixedSize(150, 84);
        setAccessibleName(m_label);
    }
    QString label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFont font = AppFonts::font(12, QFont::Bold);
        const QFontMetrics metrics(font);
        // Two lines at most, the last cut with an ellipsis.
        const int inner = width() - 12;
        QStringList lines;
        QString rest = m_label;
        while (!rest.isEmpty() && lines.size() < 2) {
            // The second line, or a first one that fits, takes all the rest. Just a first line
            // that is too long goes on to be split below.
            if (lines.size() == 1 || metrics.horizontalAdvance(rest) <= inner) {
                lines << metrics.elidedText(rest, Qt::ElideRight, inner);
                break;
            }
            int cut = rest.size();
            while (cut > 1 && metrics.horizontalAdvance(rest.left(cut)) > inner) --cut;
            // The cut goes back to the last space so that words stay whole. A single long word has
            // no space to go back to and is split in the middle.
            const qsizetype space = rest.left(cut).lastIndexOf(u' ');
            if (space > 0) cut = int(space);
            lines << rest.left(cut).trimmed();
            rest = rest.mid(cut).trimmed();
        }
        int textWidth = 0;
        for (const QString& line : lines) textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
        const int boxH = int(lines.size()) * metrics.height() + 6;
        // The ground is as wide as the longest line plus 6 pixels on each side, centred: a line of
        // 90 gives a box of 102 starting at (150 - 102) / 2 = 24.
        const QRectF box((width() - textWidth - 12) / 2.0, 0, textWidth + 12, boxH);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::surface());
        painter.drawRoundedRect(box, 8, 8);
        painter.setFont(font);
        painter.setPen(AppColors::ink());
        for (int i = 0; i < lines.size(); ++i)
            painter.drawText(QRectF(0, 3 + i * metrics.height(), width(), metrics.height()), Qt::AlignHCenter,
                             lines[i]);
        QFont glyphs = AppIcons::font(32);
        painter.setFont(glyphs);
        painter.setPen(m_colour);
        painter.drawText(QRectF((width() - 32) / 2.0, height() - 32, 32, 32), Qt::AlignCenter, AppIcons::glyph(m_icon));
    }

private:
    QString m_label;
    QColor m_colour;
    Icon m_icon;
};

// My position: a blue dot with a white border and a soft shadow.
class MeDot : public QWidget {
public:
    explicit MeDot(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("map-me-dot"));
        setFixedSize(28, 28);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre(width() / 2.0, height() / 2.0);
        // Four discs lie on top of each other, from radius 14 at alpha 14 down to radius 11 at
        // alpha 56. Their sum darkens towards the middle and gives the soft edge without a
        // graphics effect.
        for (int i = 4; i >= 1; --i) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 14 * (5 - i)));
            painter.drawEllipse(centre + QPointF(0, 1), 10.0 + i, 10.0 + i);
        }
        painter.setBrush(Qt::white);
        painter.drawEllipse(centre, 10, 10);
        painter.setBrush(QColor(0x1E, 0x88, 0xE5));
        painter.drawEllipse(centre, 7, 7);
    }
};

// A pill of the jump row: a leading icon or a name's initial in its colour, and a text.
class JumpChip : public QAbstractButton {
public:
    // A person's name is cut with an ellipsis past this width.
    static constexpr int kNameCap = 220;
    JumpChip(const QString& text, std::optional<Icon> icon, std::optional<QColor> disc, QWidget* parent = nullptr)
        : QAbstractButton(parent), m_icon(icon), m_disc(disc) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(text);
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(AppFonts::chip());
        // The parts are 12 before the lead, 22 for it, 8 of gap, the text and 18 after it: a text
        // of 100 makes a chip of 160, while one of 250 would need 310 and is cut to the cap of
        // 220.
        return {std::min(m_cap, 12 + 22 + 8 + metrics.horizontalAdvance(text()) + 4 + 14), 36};
    }
    // Takes at most this width, cutting its text with an ellipsis when it needs more.
    void capAt(int width) {
        m_cap = width;
        setFixedSize(sizeHint());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintChipGround(painter, rect(), isDown());
        const QRectF lead(12, (height() - 22) / 2.0, 22, 22);
        // A disc wins over an icon when both are given; an empty name shows a question mark in it.
        if (m_disc) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(*m_disc);
            painter.drawEllipse(lead);
            painter.setPen(AppColors::onAvatar());
            painter.setFont(AppFonts::font(11, QFont::Bold));
            const QString initial = text().isEmpty() ? QStringLiteral("?") : text().left(1).toUpper();
            painter.drawText(lead, Qt::AlignCenter, initial);
        } else if (m_icon) {
            painter.setFont(AppIcons::font(20));
            painter.setPen(AppColors::primary());
            painter.drawText(lead, Qt::AlignCenter, AppIcons::glyph(*m_icon));
        }
        painter.setFont(AppFonts::chip());
        painter.setPen(AppColors::ink());
        // This leaves 6 pixels more than the measured text when the chip has its full width, so
        // rounding does not bring an ellipsis into a text that fits.
        const QRectF words(lead.right() + 8, 0, width() - lead.right() - 8 - 12, height());
        painter.drawText(words, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(AppFonts::chip()).elidedText(text(), Qt::ElideRight, int(words.width())));
    }

private:
    std::optional<Icon> m_icon;
    std::optional<QColor> m_disc;
    int m_cap = kNameCap;
};

// A row of the panel: an icon, a title and a line, and an optional word at the end.
class PanelRow : public HoverRow {
public:
    PanelRow(QWidget* parent = nullptr) : HoverRow(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(14);
        m_icon = new IconView(Icon::Place, 24, &AppColors::danger, this);
        row->addWidget(m_icon, 0, Qt::AlignVCenter);
        auto* words = new QVBoxLayout;
        words->setSpacing(2);
        m_title = new TextLabel({}, AppFonts::font(15, QFont::Medium), &AppColors::ink, this);
        m_title->setWordWrap(true);
        m_line = new TextLabel({}, AppFonts::small(), &AppColors::muted, this);
        words->addWidget(m_title);
        words->addWidget(m_line);
        row->addLayout(words, 1);
        m_end = new TextLabel({}, AppFonts::button(), &AppColors::primary, this);
        // The word at the end starts hidden, so a row without one keeps the whole width for its
        // title; the builder shows it where it is used.
        m_end->hide();
        row->addWidget(m_end, 0, Qt::AlignVCenter);
        setCursor(Qt::PointingHandCursor);
    }
    IconView* m_icon;
    TextLabel* m_title;
    TextLabel* m_line;
    TextLabel* m_end;
};

// Two lines at most, the second cut with an ellipsis.
QString twoLines(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    // Before the layout has given a width there is nothing to break against, so the text is
    // returned whole and gets its break at a later redraw.
    if (width <= 0 || metrics.horizontalAdvance(text) <= width) return text;
    int cut = int(text.size());
    while (cut > 1 && metrics.horizontalAdvance(text.left(cut)) > width) --cut;
    const qsizetype space = text.left(cut).lastIndexOf(u' ');
    if (space > 0) cut = int(space);
    return text.left(cut).trimmed() + u'\n' + metrics.elidedText(text.mid(cut).trimmed(), Qt::ElideRight, width);
}

const QString kCantFind = QStringLiteral("Can't find where you are. Is location on and allowed for Quilvaret?");
// toggle() compares the answers of LocationSharer with this text and the next one to choose the
// right dialog. They must match the sharer's wording exactly; after a change on one side alone,
// the failure would come up as a plain toast.
const QString kOff = QStringLiteral("Location is switched off on this device.");
const QString kNotAllowed =
    QStringLiteral("Quilvaret isn't allowed to use your location. You can allow it in the app's settings.");

}  // namespace

// ---- The screen ----

std::optional<GeoPoint>& LocationScreen::lastPlace() {
    // One value for the whole program run, shared by all location screens: locateMe() and
    // sendHere() write it, and buildMap() starts there when no newer position is at hand.
    static std::optional<GeoPoint> place;
    return place;
}

LocationScreen::LocationScreen(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("LocationScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    auto* bar = new TopBar(chat ? chat->name() + QStringLiteral(": locations") : QStringLiteral("Locations"));
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    auto* tune = new GlyphButton(Icon::Tune, QStringLiteral("What I share here"), 40, bar);
    tune->setObjectName(QStringLiteral("location-tune"));
    tune->setToolTip(QStringLiteral("What I share here"));
    connect(tune, &QAbstractButton::clicked, this, [this] { runDetached(settings(), "location"); });
    bar->addAction(tune);
    column->addWidget(bar);
    buildMap();
    column->addWidget(m_map, 1);
    buildPanel(column);
    // Map and panel have to exist before these connections and the first redraw, because redraw()
    // uses their widgets without checking them.
    connect(&session, &Session::changed, this, &LocationScreen::redraw);
    connect(&sharer(), &LocationSharer::changed, this, &LocationScreen::redraw);
    redraw();
    // This runs up to its first wait before the constructor returns, so it belongs last, when
    // everything it redraws is in place.
    runDetached(opening(), "location");
}

LocationScreen::~LocationScreen() = default;

void LocationScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A resize can arrive while the constructor is still building. Later ones matter because the
    // breaks and cuts in the panel's texts depend on the width.
    if (m_shareText) redrawPanel();
}

LocationSharer& LocationScreen::sharer() {
    // The screen asks for the sharer once and keeps it. The const readers below use sharerIfAny()
    // instead and have to cope with null.
    if (!m_sharer) m_sharer = &sharerFor(*m_session);
    return *m_sharer;
}

bool LocationScreen::sharingShown() const {
    // While toggle() waits for a start or stop, the override is set and wins over the sharer, so
    // the button answers the click at once. With the override empty the sharer is the truth again.
    if (m_sharingOverride) return *m_sharingOverride;
    const LocationSharer* sharer = m_session ? sharerIfAny(*m_session) : nullptr;
    return sharer && sharer->isSharing(m_chatId);
}

std::optional<GeoPoint> LocationScreen::myPoint() const {
    const LocationSharer* sharer = m_session ? sharerIfAny(*m_session) : nullptr;
    // A running share has the newer position, so it goes before m_me, which is just what
    // locateMe() found last.
    if (sharer && sharer->last()) return GeoPoint{sharer->last()->latitude, sharer->last()->longitude};
    return m_me;
}

void LocationScreen::buildMap() {
    m_map = new MapView(this);
    m_map->setObjectName(QStringLiteral("location-map"));
    m_map->setBackground(QColor(0xE6, 0xE6, 0xE6));
    keepWorldFilled(m_map);
    m_people = m_session ? mapPeople(*m_session, m_chatId) : QList<MapPerson>{};
    const std::optional<GeoPoint> mine = myPoint();
    // The first view goes by what is known: my position, then the last one found in this run, both
    // at zoom 15, then the first person at 13, and else a wide view at 4. opening() may move it
    // once a position is there.
    const std::optional<GeoPoint> start = mine ? mine : lastPlace();
    if (start) m_map->moveTo(*start, 15);
    else if (!m_people.isEmpty()) m_map->moveTo(m_people.first().point, 13);
    else m_map->moveTo({51.5072, -0.1276}, 4);
    if (m_session) addOurMap(m_map, m_session->api());
    connect(m_map, &MapView::cameraChanged, this, [this](bool byGesture) {
        // Moves made by the code do not count. Once the user has dragged or zoomed, opening() no
        // longer pulls the map to the position it finds.
        if (byGesture) m_userMoved = true;
    });

    new MapCredit(m_map);
    auto* me = new RoundIconButton(Icon::MyLocation, 44, 22, RoundIconButton::Look::Filled, m_map);
    me->setObjectName(QStringLiteral("map-my-location"));
    me->setToolTip(QStringLiteral("My location"));
    me->setAccessibleName(QStringLiteral("My location"));
    connect(me, &QAbstractButton::clicked, this, [this] { runDetached(goToMe(), "location"); });

    m_top = new QWidget(m_map);
    auto* top = new QVBoxLayout(m_top);
    top->setContentsMargins(12, 10, 12, 0);
    m_chipRow = new QWidget(m_top);
    m_chips = new QHBoxLayout(m_chipRow);
    m_chips->setContentsMargins(0, 2, 0, 2);
    m_chips->setSpacing(8);
    auto* scroller = clearScrollArea(m_top);
    scroller->setObjectName(QStringLiteral("jump-chips"));
    scroller->setWidget(m_chipRow);
    // The row keeps its own width, set by fitChips(), so it can be wider than the view and scroll.
    // Resizable, it would be forced to the view's width and the chips squeezed.
    scroller->setWidgetResizable(false);
    scroller->setFixedHeight(40);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    top->addWidget(scroller);
    auto* notice = new Notice(QStringLiteral("Nobody is sharing here yet. Click \"Share my location\" to start."),
                              Icon::LocationOff, m_top);
    notice->setObjectName(QStringLiteral("location-nobody"));
    m_notice = notice;
    top->addWidget(m_notice);

    // The overlays follow the map's size.
    struct Place : QObject {
        Place(MapView* map, QWidget* top, QWidget* me, std::function<void()> fit)
            : QObject(map), map(map), top(top), me(me), fit(std::move(fit)) {
            map->installEventFilter(this);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
                // The chips are fitted first, as the height given to the top strip is read from
                // its size hint right after.
                fit();
                top->setGeometry(0, 0, map->width(), top->sizeHint().height());
                me->move(map->width() - me->width() - 14, map->height() - me->height() - 14);
                // Both overlays are children of the map, so they are raised again to stay above
                // what else has been put on it.
                top->raise();
                me->raise();
            }
            return false;
        }
        MapView* map;
        QWidget* top;
        QWidget* me;
        std::function<void()> fit;
    };
    new Place(m_map, m_top, me, [this] { fitChips(); });
}

void LocationScreen::buildPanel(QVBoxLayout* column) {
    auto* panel = new SurfaceCard(0, this);
    panel->setObjectName(QStringLiteral("location-panel"));
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(0, 6, 0, 14);
    rows->setSpacing(0);

    auto* send = new PanelRow(panel);
    send->setObjectName(QStringLiteral("send-current-location"));
    send->m_line->setText(QStringLiteral("Just this once: a pin, not live"));
    m_sendRow = send;
    m_sendTitle = send->m_title;
    connect(send, &QAbstractButton::clicked, this, [this] { runDetached(sendHere(), "location"); });
    rows->addWidget(send);
    auto* divider = new QWidget(panel);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    divider->setObjectName(QStringLiteral("location-divider"));
    struct Line : QWidget {
        using QWidget::QWidget;
        // The colour is asked for at each paint, so the line follows a change of theme without any
        // connection.
        void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::line()); }
    };
    auto* line = new Line(panel);
    line->setFixedHeight(1);
    delete divider;
    rows->addWidget(line);

    auto* share = new PanelRow(panel);
    share->setObjectName(QStringLiteral("location-what-i-share"));
    share->m_end->setText(QStringLiteral("Change"));
    share->m_end->show();
    // This row says everything in its title, which redrawPanel() breaks into two lines, so the
    // smaller line would just leave a gap.
    share->m_line->hide();
    m_shareRow = share;
    m_shareText = share->m_title;
    m_shareText->setFont(AppFonts::body());
    m_shareIcon = share->m_icon;
    connect(share, &QAbstractButton::clicked, this, [this] { runDetached(settings(), "location"); });
    rows->addWidget(share);

    auto* button = new FilledButton(QString(), false, panel);
    button->setObjectName(QStringLiteral("share-location"));
    button->setMinimumHeight(48);
    m_shareButton = button;
    connect(button, &QAbstractButton::clicked, this, [this] { runDetached(toggle(), "location"); });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(16, 8, 16, 0);
    buttonRow->addWidget(button);
    rows->addLayout(buttonRow);
    column->addWidget(panel);
}

void LocationScreen::redraw() {
    // A session that is gone or being closed leaves the last picture standing. redrawMap() uses
    // m_session without a check, so it must be reached through here.
    if (!m_session || m_session->disposed()) return;
    // The people are read first because markers, chips and the fit below all work from this one
    // list and must agree with each other.
    m_people = mapPeople(*m_session, m_chatId);
    redrawMap();
    rebuildChips();
    redrawPanel();
    fitOnce();
}

void LocationScreen::redrawMap() {
    QList<MapCircle> circles = familyMapCircles(*m_session, m_chatId);
    for (const MapPerson& person : std::as_const(m_people)) {
        // A precision without a least accuracy is exact and gets no circle. For the others the
        // circle shows how large the area is in which the person may be.
        if (person.precision.minAccuracy <= 0) continue;
        QColor fill = person.colour;
        fill.setAlphaF(0.18f);
        circles << MapCircle{person.point, person.precision.minAccuracy, fill, person.colour, 2};
    }
    m_map->setCircles(circles);
    // Markers are made anew and not moved, because their label is fixed when they are built and
    // the ages in it change with each redraw.
    for (QWidget* marker : std::as_const(m_personMarkers)) m_map->removeMarker(marker);
    m_personMarkers.clear();
    for (int i = 0; i < m_people.size(); ++i) {
        auto* marker = new PersonMarker(m_people[i]);
        marker->setObjectName(QStringLiteral("map-person-") + QString::number(i));
        m_map->addMarker(marker, m_people[i].point);
        m_personMarkers << marker;
    }
    const std::optional<GeoPoint> mine = myPoint();
    // My dot, unlike the people's markers, is kept and moved. When my position goes away the
    // pointer is cleared too, so the next one makes a new dot and does not use the removed widget.
    if (mine && !m_meDot) {
        m_meDot = new MeDot;
        m_map->addMarker(m_meDot, *mine);
    } else if (mine) {
        m_map->moveMarker(m_meDot, *mine);
    } else if (m_meDot) {
        m_map->removeMarker(m_meDot);
        m_meDot = nullptr;
    }
    // The people's markers have just been added and would otherwise cover my dot.
    if (m_meDot) m_meDot->raise();
}

void LocationScreen::rebuildChips() {
    const bool chips = !m_people.isEmpty() || sharingShown();
    // The row's parent is the viewport and the viewport's parent is the scroll area, so this shows
    // or hides the whole scroller. The notice takes its place when nobody shares, me included.
    m_chipRow->parentWidget()->parentWidget()->setVisible(chips);
    m_notice->setVisible(!chips);
    while (QLayoutItem* item = m_chips->takeAt(0)) {
        // A rebuild can be set off by a click on one of these chips, whose handler is then still
        // running. deleteLater() keeps the chip alive until control is back in the event loop.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    auto* me = new JumpChip(QStringLiteral("My location"), Icon::MyLocation, std::nullopt, m_chipRow);
    me->setObjectName(QStringLiteral("jump-me"));
    connect(me, &QAbstractButton::clicked, this, [this] { runDetached(goToMe(), "location"); });
    m_chips->addWidget(me);
    for (int i = 0; i < m_people.size(); ++i) {
        auto* chip = new JumpChip(m_people[i].name, std::nullopt, m_people[i].colour, m_chipRow);
        chip->setObjectName(QStringLiteral("jump-person-") + QString::number(i));
        // The point is copied, since m_people is replaced at each redraw and an index into it
        // could mean someone else by the time of the click.
        const GeoPoint point = m_people[i].point;
        connect(chip, &QAbstractButton::clicked, this, [this, point] { jumpTo(point, 15); });
        m_chips->addWidget(chip);
    }
    if (m_people.isEmpty()) {
        auto* none = new JumpChip(QStringLiteral("Others show here when they share"), Icon::Group, std::nullopt, m_chipRow);
        none->setObjectName(QStringLiteral("jump-none"));
        none->setEnabled(false);
        m_chips->addWidget(none);
    }
    // A child added to a parent that is already visible stays hidden at first, and a layout leaves
    // hidden widgets out of its size. Without showing them now, fitChips() would measure a row
    // without them.
    for (QWidget* chip : m_chipRow->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (chip->isHidden()) chip->show();
    fitChips();
    // Chips and notice differ in height, so the strip is sized again here and does not wait for
    // the map's next resize.
    m_top->setGeometry(0, 0, m_map->width(), m_top->sizeHint().height());
    m_top->raise();
}

void LocationScreen::fitChips() {
    // The hint for nobody else takes the room the row has; a narrower row cuts it like a name.
    JumpChip* none = nullptr;
    int taken = 0;
    for (int i = 0; i < m_chips->count(); ++i) {
        auto* chip = static_cast<JumpChip*>(m_chips->itemAt(i)->widget());
        if (!chip) continue;
        if (chip->objectName() == QLatin1String("jump-none")) none = chip;
        else taken += chip->width() + m_chips->spacing();
    }
    if (none) {
        const QMargins sides = m_top->layout()->contentsMargins();
        // On a map of 700 with 12 on each side and 150 taken by the other chip, the hint may use
        // 526. On one of 300 just 126 would be left, so it gets the usual cap of 220 and the row
        // scrolls.
        none->capAt(std::max(int(JumpChip::kNameCap), m_map->width() - sides.left() - sides.right() - taken));
    }
    // The scroller does not size the row, so it must take its new width here or the last chips
    // would be cut off.
    m_chipRow->adjustSize();
}

// Describes the settings a share has or would have. Without a sharer they are read from the chat's
// local data, so the line is right before anything was ever shared. A cadence that is not among
// the offered ones leaves the part after the comma empty.
QString LocationScreen::summary() const {
    LocationSettings2 chosen;
    if (const LocationSharer* sharer = m_session ? sharerIfAny(*m_session) : nullptr) {
        chosen = sharer->settingsFor(m_chatId);
    } else if (m_session) {
        if (const std::optional<ChatInfo> chat = m_session->chatById(m_chatId))
            chosen = LocationSettings2::fromLocal(chat->local());
    }
    QString cadence;
    for (const LocationChoice& choice : LocationSharer::cadences())
        if (choice.seconds == chosen.every) cadence = choice.label.toLower();
    return LocationPrecision::byId(chosen.precision).label.toLower() + QStringLiteral(", ") + cadence;
}

// A share with an end names it, one without says it runs until stopped, and no share gives an
// empty text, so callers can add the result without a check.
QString LocationScreen::untilLabel() const {
    const LocationSharer* sharer = m_session ? sharerIfAny(*m_session) : nullptr;
    if (sharer)
        if (const std::optional<QDateTime> end = sharer->until(m_chatId))
            return QStringLiteral(" · until ") + untilText(end->toLocalTime());
    if (sharingShown()) return QStringLiteral(" · until you stop");
    return {};
}

void LocationScreen::redrawPanel() {
    m_sendTitle->setText(m_sendingPin ? QStringLiteral("Finding where you are...")
                                      : QStringLiteral("Send your current location"));
    const bool sharing = sharingShown();
    auto* icon = static_cast<IconView*>(m_shareIcon);
    if (sharing) icon->setIcon(Icon::LocationOn, &AppColors::online);
    else icon->setIcon(Icon::LocationOff, &AppColors::muted);
    // Until the first fix nothing goes out, and the line says so rather than claim a place.
    const LocationSharer* running = m_session ? sharerIfAny(*m_session) : nullptr;
    const bool placed = running && running->placed(m_chatId);
    // Three states: not sharing, sharing with a position, and sharing that still waits for its
    // first position.
    const QString text = !sharing ? QStringLiteral("Not sharing. When you do: ") + summary()
                         : placed ? QStringLiteral("Sharing") + untilLabel() + QStringLiteral(": ") + summary()
                                  : QStringLiteral("Waiting for your position, nothing sent yet") + untilLabel() +
                                        QStringLiteral(": ") + summary();
    // Screen readers get the whole text, while the visible one may be cut and holds a line break.
    m_shareText->setAccessibleName(text);
    // About 140 pixels go to the icon, the margins and the word at the end: a screen of 500 leaves
    // 360 for the text. The floor of 200 keeps a very narrow or unsized screen from cutting it
    // down to nothing.
    m_shareText->setText(twoLines(text, m_shareText->font(), std::max(200, width() - 140)));
    auto* button = static_cast<FilledButton*>(m_shareButton);
    const QString label = sharing ? QStringLiteral("Pause sharing") : QStringLiteral("Share my location");
    const int most = std::clamp(width() - 140, 80, 600);
    button->setText(QFontMetrics(AppFonts::button()).elidedText(label, Qt::ElideRight, most));
    button->setAccessibleName(label);
    button->setDanger(sharing);
    button->setIcon(glyphIcon(sharing ? Icon::Pause : Icon::MyLocation, 20,
                              sharing ? QColor(Qt::white) : AppColors::onPrimary()));
}

void LocationScreen::fitOnce() {
    // Fits the view to the people once, and just when my own position is not the better centre.
    // While the search for it still runs this waits; opening() clears m_finding before its last
    // redraw, which brings the next chance.
    if (m_fitted || m_finding || myPoint()) return;
    QList<GeoPoint> points;
    for (const MapPerson& person : std::as_const(m_people)) points << person.point;
    // A single person needs no fit, as buildMap() may already have started there; m_fitted stays
    // false, so a second person can still bring it on.
    if (points.size() < 2) return;
    m_fitted = true;
    // Right after the frame, when the map has its size.
    QTimer::singleShot(0, this, [this, points] { m_map->fitPoints(points, QMargins(40, 80, 40, 200), 16); });
}

void LocationScreen::jumpTo(const GeoPoint& point, double zoom) {
    m_map->moveTo(point, zoom);
}

// Looks for my position without asking for permission, since opening the screen is no request to
// be located. The people are loaded and drawn before the wait, so the map is of use while the
// search runs.
QCoro::Task<void> LocationScreen::opening() {
    const QPointer<LocationScreen> self(this);
    m_session->loadLocations(m_chatId);
    redraw();
    QCoro::Task<std::optional<GeoPoint>> finding = locateMe(false);
    const std::optional<GeoPoint> point = co_await finding;
    if (!self) co_return;
    // Cleared before the redraw below, so that fitOnce() can show all the people when no position
    // was found.
    m_finding = false;
    if (point && !m_userMoved) jumpTo(*point, 15);
    redraw();
}

// Gives my position from the cheapest source: the running share, then the device's last known
// place, then a fresh reading of at most 15 seconds. Services switched off, a missing permission
// and any failure all give nullopt; the caller decides whether to tell. With ask true, a denied
// permission is asked for once.
QCoro::Task<std::optional<GeoPoint>> LocationScreen::locateMe(bool ask) {
    const QPointer<LocationScreen> self(this);
    if (const std::optional<GeoPoint> shared = [this]() -> std::optional<GeoPoint> {
            const LocationSharer* sharer = m_session ? sharerIfAny(*m_session) : nullptr;
            if (sharer && sharer->last()) return GeoPoint{sharer->last()->latitude, sharer->last()->longitude};
            return std::nullopt;
        }())
        co_return shared;
    std::optional<GeoPoint> found;
    try {
        LocationAccess& access = LocationAccess::instance();
        if (!access.servicesOn()) co_return std::nullopt;
        QCoro::Task<LocationPermission> checking = access.check();
        LocationPermission permission = co_await checking;
        if (permission == LocationPermission::Denied && ask) {
            QCoro::Task<LocationPermission> asking = access.ask();
            permission = co_await asking;
        }
        if (permission != LocationPermission::WhileInUse && permission != LocationPermission::Always)
            co_return std::nullopt;
        std::optional<Position> fix = access.lastKnown();
        if (!fix) {
            QCoro::Task<Position> fresh = access.current(std::chrono::milliseconds(15'000));
            fix = co_await fresh;
        }
        found = GeoPoint{fix->latitude, fix->longitude};
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // The place is noted even when the screen has closed meanwhile, so the next one starts there.
    // Just the part below needs the screen.
    lastPlace() = found;
    if (self) {
        m_me = found;
        redraw();
    }
    co_return found;
}

// Here the user has asked to be found, so the permission question may come up and a failure is
// told, unlike in opening().
QCoro::Task<void> LocationScreen::goToMe() {
    const QPointer<LocationScreen> self(this);
    QCoro::Task<std::optional<GeoPoint>> finding = locateMe(true);
    const std::optional<GeoPoint> point = co_await finding;
    if (!self) co_return;
    if (!point) toast(this, kCantFind);
    else jumpTo(*point, 16);
}

namespace {

// The answer of the blocker check, told once it is there.
class BlockerAnswer : public QObject {
    Q_OBJECT
public:
    // Stays true once the answer is in, so that a caller coming later reads it and does not wait
    // for a signal already sent.
    bool done = false;
    std::optional<QString> text;
signals:
    void answered();
};

QCoro::Task<void> askBlocker(QPointer<BlockerAnswer> answer) {
    QCoro::Task<std::optional<QString>> checking = LocationSharer::blocker();
    std::optional<QString> text;
    // A check that fails leaves the text empty, which counts as nothing in the way; the start
    // itself then reports what is wrong.
    try {
        text = co_await checking;
    } catch (const std::exception&) {
    }
    if (!answer) co_return;
    // Text and flag are set before the signal, because whoever waits for it goes on and reads
    // both.
    answer->text = text;
    answer->done = true;
    emit answer->answered();
}

}  // namespace

// Stops a running share, or starts one after the blocker check and, outside a family chat, the
// question of how long. The check runs beside the question, so a slow one does not hold the dialog
// back, but its answer is needed before the start.
QCoro::Task<void> LocationScreen::toggle() {
    const QPointer<LocationScreen> self(this);
    const qint64 chatId = m_chatId;
    if (sharer().isSharing(chatId)) {
        // Shows the share as stopped while the stop is still on its way; the reset after the wait
        // hands the display back to the sharer.
        m_sharingOverride = false;
        redrawPanel();
        QCoro::Task<void> stopping = sharer().stop(chatId);
        co_await stopping;
        if (!self) co_return;
        m_sharingOverride.reset();
        redraw();
        toast(this, QStringLiteral("Paused. The others see that you stopped sharing."));
        co_return;
    }
    auto* answer = new BlockerAnswer;
    answer->setParent(this);
    runDetached(askBlocker(answer), "location");
    if (!answer->done) {
        // Most that is lost by waiting is 0.3 seconds, and a quick answer spares the user a
        // question about the duration when sharing cannot start at all.
        auto waiting = qCoro(answer, &BlockerAnswer::answered, std::chrono::milliseconds(300));
        co_await waiting;
    }
    if (!self) co_return;
    const bool answeredInTime = answer->done;
    if (answeredInTime && answer->text) {
        const bool off = *answer->text == kOff;
        answer->deleteLater();
        co_await turnOn(off);
        co_return;
    }
    const std::optional<ChatInfo> chat = m_session->chatById(chatId);
    const bool family = chat && chat->family();
    std::optional<qint64> seconds;
    if (family) {
        // Zero stands for no end, so a family share runs until it is paused. It differs from an
        // empty value, which means the user declined.
        seconds = 0;
    } else {
        QCoro::Task<std::optional<qint64>> asking = howLong();
        seconds = co_await asking;
    }
    if (!self || !seconds) {
        if (answer) answer->deleteLater();
        co_return;
    }
    if (!answer->done) {
        // The duration is chosen now, so the rest of the check is waited for without a limit.
        auto waiting = qCoro(answer, &BlockerAnswer::answered, std::chrono::milliseconds(-1));
        co_await waiting;
        if (!self) co_return;
    }
    // The text is copied out before its holder is handed over for deletion.
    const std::optional<QString> blocked = answer->text;
    answer->deleteLater();
    if (blocked) {
        co_await turnOn(*blocked == kOff);
        co_return;
    }
    // From here on the panel shows the share as on. It must be reset on the way out whether or not
    // the start worked, or the button would go on showing a share that does not exist.
    m_sharingOverride = true;
    redraw();
    QCoro::Task<std::optional<QString>> starting = sharer().start(chatId, *seconds);
    const std::optional<QString> failure = co_await starting;
    if (!self) co_return;
    m_sharingOverride.reset();
    redraw();
    // Location can be switched off or refused between the check and the start, so the sharer's
    // answer is sorted once more: two known texts lead to the settings dialog, any other is shown
    // as it is.
    if (failure == kOff) {
        co_await turnOn(true);
    } else if (failure == kNotAllowed) {
        co_await turnOn(false);
    } else if (failure) {
        toast(this, *failure);
    } else if (family) {
        toast(this, QStringLiteral("Sharing your location with the family until you pause it."));
    } else if (*seconds != 0) {
        QString label;
        for (const LocationChoice& choice : LocationSharer::durations())
            if (choice.seconds == *seconds) label = choice.label;
        toast(this, QStringLiteral("Sharing your location with this chat for ") + label +
                        QStringLiteral(". Pause any time."));
    } else {
        toast(this, QStringLiteral("Sharing your location with this chat until you stop. Pause any time."));
    }
}

// Explains what stands in the way and opens the matching settings page on a yes. It does not start
// the share afterwards; the text asks the user to click again, as nothing here tells when the
// setting has changed.
QCoro::Task<void> LocationScreen::turnOn(bool off) {
    ConfirmOptions options;
    options.no = QStringLiteral("Not now");
    options.noKey = QStringLiteral("location-not-now");
    options.yes = off ? QStringLiteral("Turn on location") : QStringLiteral("Open settings");
    options.yesKey = QStringLiteral("location-open-settings");
    const QString title = off ? QStringLiteral("Location is off") : QStringLiteral("Location isn't allowed");
    const QString text = off ? QStringLiteral("Turn on location on this device to share where you are, then click "
                                             "Share my location again.")
                             : QStringLiteral("Allow Quilvaret to use your location in its settings, then come back "
                                              "and click Share my location again.");
    QCoro::Task<bool> asking = confirm(this, title, text, options);
    if (!co_await asking) co_return;
    try {
        if (off) LocationAccess::instance().openLocationSettings();
        else LocationAccess::instance().openAppSettings();
    } catch (const std::exception&) {
    }
}

// The choice "Not now" carries an invalid QVariant and becomes nullopt. It must not be turned into
// 0, which is a real answer and means sharing without an end.
QCoro::Task<std::optional<qint64>> LocationScreen::howLong() {
    QList<SimpleChoice> choices;
    // The key of each choice holds its length in minutes, so one of 3600 seconds is
    // "location-for-60".
    for (const LocationChoice& choice : LocationSharer::durations())
        choices << SimpleChoice{QStringLiteral("location-for-") + QString::number(choice.seconds / 60), choice.label,
                                QVariant(choice.seconds)};
    choices << SimpleChoice{QStringLiteral("location-not-now"), QStringLiteral("Not now"), QVariant(), true};
    QCoro::Task<QVariant> asking =
        simpleDialog(this, QStringLiteral("Share for how long?"), choices, QStringLiteral("location-how-long"));
    const QVariant chosen = co_await asking;
    if (!chosen.isValid()) co_return std::nullopt;
    co_return chosen.toLongLong();
}

QCoro::Task<void> LocationScreen::sendHere() {
    // The search can take many seconds; a second click meanwhile would send the pin twice.
    if (m_sendingPin) co_return;
    const QPointer<LocationScreen> self(this);
    const QPointer<Session> session = m_session;
    m_sendingPin = true;
    redrawPanel();
    std::optional<Position> fix;
    try {
        LocationAccess& access = LocationAccess::instance();
        if (access.servicesOn()) {
            QCoro::Task<LocationPermission> checking = access.check();
            LocationPermission permission = co_await checking;
            if (permission == LocationPermission::Denied) {
                QCoro::Task<LocationPermission> asking = access.ask();
                permission = co_await asking;
            }
            if (permission == LocationPermission::WhileInUse || permission == LocationPermission::Always) {
                QCoro::Task<Position> fresh = access.current(std::chrono::milliseconds(15'000));
                fix = co_await fresh;
            }
        }
    } catch (const std::exception&) {
        // A failed reading is handled like a missing permission: no position, nothing sent, and
        // one message below.
        fix.reset();
    }
    if (!self) co_return;
    // The row gets its usual title back before the result is looked at, so it is not left on
    // "Finding where you are..." on any path from here.
    m_sendingPin = false;
    redrawPanel();
    if (!fix) {
        toast(this, kCantFind);
        co_return;
    }
    lastPlace() = GeoPoint{fix->latitude, fix->longitude};
    if (!session) co_return;
    QCoro::Task<void> sending = session->sendText(m_chatId, pinText(fix->latitude, fix->longitude, fix->accuracy));
    co_await sending;
    if (!self) co_return;
    // The screen closes after sending so that the pin in the chat is seen, but stays when it is
    // the navigator's last page.
    if (Navigator* navigator = Navigator::of(this); navigator && navigator->canPop()) Navigator::closeRouteOf(this);
}

QCoro::Task<void> LocationScreen::settings() {
    const QPointer<LocationScreen> self(this);
    // All tiles write to this one copy, which the lambdas keep alive together. The real settings
    // change just on Save, so closing the sheet drops the choices.
    auto working = std::make_shared<LocationSettings2>(sharer().settingsFor(m_chatId));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("location-settings"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 12, 0, 16);
    column->setSpacing(0);
    column->addWidget(new SectionTitle(QStringLiteral("How precise, for this chat"), content));
    QList<RadioTile*> precisions;
    for (const LocationPrecision& precision : LocationPrecision::all()) {
        auto* tile = new RadioTile(precision.label, {}, precision.id == working->precision, content);
        tile->setObjectName(QStringLiteral("location-precision-") + precision.id);
        precisions << tile;
        column->addWidget(tile);
    }
    for (int i = 0; i < precisions.size(); ++i)
        connect(precisions[i], &QAbstractButton::clicked, content, [precisions, i, working] {
            // The tiles were made in the order of LocationPrecision::all(), so the index of a tile
            // is also the index of its precision. The cadence tiles below rely on the same rule,
            // so neither loop may skip an entry.
            working->precision = LocationPrecision::all()[size_t(i)].id;
            for (int k = 0; k < precisions.size(); ++k) precisions[k]->setChosen(k == i);
        });
    column->addWidget(new SectionTitle(QStringLiteral("How often"), content));
    QList<RadioTile*> cadences;
    for (const LocationChoice& choice : LocationSharer::cadences()) {
        auto* tile = new RadioTile(choice.label, {}, choice.seconds == working->every, content);
        tile->setObjectName(QStringLiteral("location-every-") + QString::number(choice.seconds));
        cadences << tile;
        column->addWidget(tile);
    }
    for (int i = 0; i < cadences.size(); ++i)
        connect(cadences[i], &QAbstractButton::clicked, content, [cadences, i, working] {
            working->every = LocationSharer::cadences()[size_t(i)].seconds;
            for (int k = 0; k < cadences.size(); ++k) cadences[k]->setChosen(k == i);
        });
    auto* moved = new SwitchTile(Icon::History, QStringLiteral("Also show when I last moved"), {}, working->moved, content);
    moved->setObjectName(QStringLiteral("location-moved"));
    connect(moved, &SwitchTile::toggledByUser, content, [working](bool on) { working->moved = on; });
    column->addWidget(moved);
    auto* save = new FilledButton(QStringLiteral("Save"), false, content);
    save->setObjectName(QStringLiteral("location-settings-save"));
    save->setMinimumHeight(48);
    auto* saveRow = new QHBoxLayout;
    saveRow->setContentsMargins(16, 12, 16, 0);
    saveRow->addWidget(save);
    column->addLayout(saveRow);
    const QPointer<Session> session = m_session;
    const qint64 chatId = m_chatId;
    connect(save, &QAbstractButton::clicked, content, [content, working, session, chatId] {
        if (!session) return;
        // The values go in as parameters and not as captures: a coroutine copies its parameters
        // into its own frame, while captures belong to the lambda object, which is gone after the
        // first wait.
        runDetached(
            [](QPointer<QWidget> sheet, QPointer<Session> owner, qint64 chat,
               LocationSettings2 chosen) -> QCoro::Task<void> {
                QCoro::Task<void> applying = sharerFor(*owner).applySettings(chat, chosen);
                co_await applying;
                // The sheet closes once the settings are applied; the user may have closed it
                // before that, hence the check.
                if (sheet) Navigator::closeRouteOf(sheet, true);
            }(content, session, chatId, *working),
            "location");
    });
    QCoro::Task<QVariant> shown = showContentSheet(this, content, QStringLiteral("location-settings"), 480, 1.0);
    co_await shown;
    // The panel's line names precision and cadence, so it is drawn again however the sheet was
    // closed.
    if (self) redraw();
}

// ---- The bar of my share ----

LiveShareBar::LiveShareBar(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("live-share-bar"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 4, 6, 4);
    row->setSpacing(10);
    row->addWidget(new IconView(Icon::Place, 18, &AppColors::online, this));
    m_text = new ElidedLabel({}, AppFonts::bar(), &AppColors::ink, this);
    row->addWidget(m_text, 1);
    auto* stop = new TextButton(QStringLiteral("Stop"), this);
    stop->setObjectName(QStringLiteral("live-share-stop"));
    connect(stop, &QAbstractButton::clicked, this, [this] { runDetached(this->stop(), "location"); });
    row->addWidget(stop);
    connect(&session, &Session::changed, this, &LiveShareBar::refresh);
    refresh();
}

void LiveShareBar::refresh() {
    const LocationSharer* sharer = m_session ? sharerIfAny(*m_session) : nullptr;
    const bool sharing = sharer && sharer->isSharing(m_chatId);
    setVisible(sharing);
    if (!sharing) return;
    // The sharer may not exist yet when the bar is built. It is connected when first seen sharing,
    // and m_watched keeps later refreshes from adding a second connection to the same one.
    if (m_watched.data() != sharer) {
        m_watched = const_cast<LocationSharer*>(sharer);
        connect(m_watched.data(), &LocationSharer::changed, this, &LiveShareBar::refresh);
    }
    // Without a first position nothing has gone out, so the bar says that and does not claim a
    // running share.
    if (!sharer->placed(m_chatId)) {
        static_cast<ElidedLabel*>(m_text)->setFull(QStringLiteral("Your position isn't known yet. Nothing is shared until it is."));
        return;
    }
    QString text = QStringLiteral("You're sharing your live location here");
    if (const std::optional<QDateTime> end = sharer->until(m_chatId)) text += QStringLiteral(" until ") + untilText(*end);
    static_cast<ElidedLabel*>(m_text)->setFull(text);
}

QCoro::Task<void> LiveShareBar::stop() {
    const QPointer<LiveShareBar> self(this);
    if (!m_session) co_return;
    QCoro::Task<void> stopping = sharerFor(*m_session).stop(m_chatId);
    co_await stopping;
    // The bar hides itself here without waiting for a signal from the session or the sharer.
    if (self) refresh();
}

void LiveShareBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor ground = AppColors::online();
    ground.setAlphaF(0.14f);
    // The 14 percent green is mixed with the surface colour first, which gives a solid ground, so
    // nothing behind the bar shines through.
    painter.fillRect(rect(), AppColors::over(ground, AppColors::surface()));
}

void LiveShareBar::mouseReleaseEvent(QMouseEvent* event) {
    // The Stop button takes its own clicks, so a lift that arrives here was meant for the rest of
    // the bar and asks for the map.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit openRequested();
}

#include "location_screen.moc"
