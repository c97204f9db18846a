/*
 * Lets the user choose a point by moving a map beneath a pin fixed at its centre. Camera changes
 * go to moved(), which keeps the chosen point current and schedules a single redraw of the circles
 * for a burst of changes. The hint and the pin are children of the map, laid out by an event
 * filter instead of a layout. The button closes the route with the point as its result, which
 * pick() awaits and hands to its caller.
 */
#include "ui/safety/place_picker.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/shadow.h"
#include "ui/kit/text.h"
#include "ui/safety/family_map.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/vector_map.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kPin = 44;
constexpr double kStartZoom = 16;
constexpr double kDefaultZoom = 5;

// The raised card along the top of the map.
class HintCard : public QWidget {
public:
    explicit HintCard(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("place-pick-hint"));
        // Mouse events pass through to the map, so a drag may begin on the card.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QVBoxLayout(this);
        // The widget is larger than the visible card by this margin on each side, leaving room to
        // paint the shadow inside its own bounds.
        const int room = shadow::margin(2);
        layout->setContentsMargins(room + 14, room + 10, room + 14, room + 10);
        auto* text = new TextLabel(QStringLiteral("Move the map to put the pin on the place."), AppFonts::body(),
                                   &AppColors::ink, this);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        layout->addWidget(text);
        Theme::follow(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int room = shadow::margin(2);
        const QRectF card = QRectF(rect()).adjusted(room, room, -room, -room);
        shadow::paint(painter, card, 12, 2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::surface());
        painter.drawRoundedRect(card, 12, 12);
    }
};

// Keeps the pin's tip on the map's centre and the card along its top.
class PickerOverlays : public QObject {
public:
    // The map is both parent and watched object, so the filter lives exactly as long as the map
    // needs it.
    PickerOverlays(MapView* map, QWidget* pin, QWidget* hint) : QObject(map), m_map(map), m_pin(pin), m_hint(hint) {
        map->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) place();
        // The event is only observed; returning true would keep the map from handling its own
        // resize or show.
        return false;
    }

private:
    void place() {
        const int room = shadow::margin(2);
        // The visible card keeps 12 pixels from the map's edges, with the shadow margin added
        // around it. On a map 400 wide the widget is 376 + 2 * room wide and starts at 12 - room,
        // so the painted card runs from 12 to 388.
        const int width = m_map->width() - 24 + 2 * room;
        // The text wraps, so the height follows from the width; the size hint serves when no such
        // height is given.
        m_hint->setGeometry(12 - room, 12 - room, width, m_hint->heightForWidth(width) > 0
                                                             ? m_hint->heightForWidth(width)
                                                             : m_hint->sizeHint().height());
        // The middle of the pin's bottom edge lands on the centre: on a 400 by 600 map the pin
        // goes to (178, 256), and its bottom middle is (200, 300).
        m_pin->move(m_map->width() / 2 - kPin / 2, m_map->height() / 2 - kPin);
        m_hint->raise();
        m_pin->raise();
    }
    MapView* m_map;
    QWidget* m_pin;
    QWidget* m_hint;
};

}  // namespace

PlacePickerScreen::PlacePickerScreen(Session& session, qint64 chatId, QString name, double radius,
                                     std::optional<GeoPoint> start, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId), m_radius(radius),
      m_at(start.value_or(kDefaultPoint)) {
    setObjectName(QStringLiteral("PlacePickerScreen"));
    const BarredPage page = barredPage(this, QStringLiteral("Where is ") + name + QStringLiteral("?"));

    m_map = new MapView(page.ground);
    m_map->setObjectName(QStringLiteral("place-pick-map"));
    m_map->setBackground(QColor(0xE6, 0xE6, 0xE6));
    keepWorldFilled(m_map);
    // A given start opens close up, while the default point opens zoomed out, as the user still
    // has to find the area.
    m_map->moveTo(m_at, start ? kStartZoom : kDefaultZoom);
    addOurMap(m_map, session.api());
    // Connected after moveTo(), so a signal sent during that call does not reach moved().
    connect(m_map, &MapView::cameraChanged, this, [this](bool) { moved(); });
    page.column->addWidget(m_map, 1);

    auto* pin = new IconView(Icon::Place, kPin, &AppColors::fixedRed, m_map);
    pin->setObjectName(QStringLiteral("place-pick-pin"));
    pin->setAttribute(Qt::WA_TransparentForMouseEvents);
    pin->setFixedSize(kPin, kPin);
    auto* hint = new HintCard(m_map);
    new PickerOverlays(m_map, pin, hint);
    new MapCredit(m_map);

    auto* bottom = new QWidget(page.ground);
    auto* row = new QHBoxLayout(bottom);
    row->setContentsMargins(16, 12, 16, 12 + bottomSafeInset(this));
    auto* use = new FilledButton(QStringLiteral("Use this spot"), false, bottom);
    use->setObjectName(QStringLiteral("place-pick-use"));
    use->setMinimumHeight(48);
    Theme::follow(use, [use] { use->setIcon(glyphIcon(Icon::Check, 20, AppColors::onPrimary())); });
    connect(use, &QPushButton::clicked, this,
            [this] { Navigator::closeRouteOf(this, QVariant::fromValue(m_at)); });
    row->addWidget(use);
    page.column->addWidget(bottom);
    redraw();
}

// Gives none at once if the context has no navigator. Otherwise it suspends until the pushed route
// closes, and a result that holds no GeoPoint also becomes none.
QCoro::Task<std::optional<GeoPoint>> PlacePickerScreen::pick(QWidget* context, Session& session, qint64 chatId,
                                                             QString name, double radius,
                                                             std::optional<GeoPoint> start) {
    Navigator* navigator = Navigator::of(context);
    if (!navigator) co_return std::nullopt;
    auto* screen = new PlacePickerScreen(session, chatId, std::move(name), radius, start);
    QCoro::Task<QVariant> picking = navigator->pushForResult(screen, QStringLiteral("PlacePickerScreen"));
    const QVariant chosen = co_await std::move(picking);
    if (!chosen.canConvert<GeoPoint>()) co_return std::nullopt;
    co_return chosen.value<GeoPoint>();
}

void PlacePickerScreen::moved() {
    // The projection's rounding (a resize, the limits) is no move: the start point stays as it was given.
    const GeoPoint centre = m_map->camera().centre;
    constexpr double kSame = 1e-9;  // degrees, a tenth of a millimetre
    if (std::abs(centre.latitude - m_at.latitude) > kSame || std::abs(centre.longitude - m_at.longitude) > kSame)
        m_at = centre;
    // m_at is already updated here, so a skipped call loses nothing: ten changes before the timer
    // fires give one redraw, at the last point.
    if (m_redrawScheduled) return;
    m_redrawScheduled = true;
    // After this frame: a drag that moves the camera many times draws the circles once.
    QPointer<PlacePickerScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Cleared before drawing, so that a later camera change can schedule the next redraw.
        self->m_redrawScheduled = false;
        ++self->m_redraws;
        self->redraw();
    });
}

// Hands the map a complete list each time: the family's circles first, then the new place's at
// m_at. Without a session only the new circle is drawn.
void PlacePickerScreen::redraw() {
    QList<MapCircle> circles = m_session ? familyMapCircles(*m_session, m_chatId) : QList<MapCircle>{};
    QColor fill = placeGreen();
    fill.setAlphaF(0.16f);
    circles << MapCircle{m_at, m_radius, fill, placeGreen(), 2};
    m_map->setCircles(circles);
}
