/*
 * Draws a single place as a map with a red pin, once as a small card and once as a full screen.
 * Both build their map with pinMap(); the card's is fixed and lets clicks through, the screen's
 * can be moved. A click on the card goes through openPinScreen() to the navigator, and the
 * screen's button passes the place as a link to whatever pinOpener() holds.
 */
#include "ui/safety/location_pin.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/net/api.h"
#include "platform/map/map_view.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/vector_map.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// The round-cornered window of the card's map.
class RoundedMap : public QObject {
public:
    // The map owns this object, so the filter lives exactly as long as the map it watches.
    explicit RoundedMap(MapView* map) : QObject(map), m_map(map) { map->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            QPainterPath path;
            path.addRoundedRect(QRectF(m_map->rect()), 10, 10);
            // A mask has a fixed shape, so it is cut anew for each size. Returning false
            // afterwards leaves the resize to the map as well.
            m_map->setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
        return false;
    }

private:
    MapView* m_map;
};

}  // namespace

// Without an api the map still shows its grey ground and the pin, just no tiles.
MapView* pinMap(Api* api, const PinPlace& place, double zoom, bool moves, QWidget* parent) {
    auto* map = new MapView(parent);
    map->setBackground(QColor(0xE6, 0xE6, 0xE6));
    map->setInteractive(moves);
    if (moves) keepWorldFilled(map);
    const GeoPoint point{place.latitude, place.longitude};
    map->moveTo(point, zoom);
    if (api) addOurMap(map, *api);
    auto* pin = new IconView(Icon::Place, 36, &AppColors::fixedRed);
    pin->setObjectName(QStringLiteral("pin-marker"));
    pin->setFixedSize(36, 36);
    // The bottom centre is the anchor because the tip of the pin, and not its middle, marks the
    // place.
    map->addMarker(pin, point, MarkerAnchor::BottomCentre);
    // Keeps the place in the middle when the view gets its size.
    struct Centre : QObject {
        Centre(MapView* map, GeoPoint point) : QObject(map), map(map), point(point) { map->installEventFilter(this); }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show) {
                // Just the first show centres the map again. A later one, such as coming back to
                // the screen, keeps the part the user had moved to.
                if (!shown) map->moveTo(point);
                shown = true;
            }
            return false;
        }
        MapView* map;
        GeoPoint point;
        bool shown = false;
    };
    new Centre(map, point);
    return map;
}

std::function<bool(const QUrl&)>& pinOpener() {
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

QCoro::Task<void> openPinElsewhere(PinPlace place) {
    try {
        pinOpener()(pinLink(place));
    } catch (...) {
    }
    co_return;
}

PinCard::PinCard(Api* api, const PinPlace& place, const QString& label, QWidget* parent)
    : QWidget(parent), m_api(api), m_place(place) {
    setObjectName(QStringLiteral("pin-card"));
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_map = pinMap(api, place, 15, false, this);
    m_map->setFixedHeight(kMapHeight);
    // The map would otherwise take the mouse itself, and the card's own mouseReleaseEvent() would
    // miss clicks on most of its area.
    m_map->setAttribute(Qt::WA_TransparentForMouseEvents);
    new RoundedMap(m_map);
    column->addWidget(m_map);
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addWidget(new IconView(Icon::Place, 16, &AppColors::fixedRed, this));
    auto* text = new ElidedLabel(label, AppFonts::font(13.5, QFont::DemiBold), &AppColors::ink, this);
    text->setObjectName(QStringLiteral("pin-card-label"));
    row->addWidget(text, 1);
    column->addLayout(row);
    // The height is 130 for the map, 4 for the gap and 20 for the label, 154 in all, so the size
    // is known before the map has loaded anything.
    setFixedHeight(kHeight);
}

void PinCard::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off the card before the lift does not open anything.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    emit opened();
    // The api is held weakly; when it is gone this passes null and the screen opens without tiles.
    openPinScreen(this, m_api.data(), m_place);
}

PinScreen::PinScreen(Api* api, const PinPlace& place, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PinScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new TopBar(QStringLiteral("Location")));
    m_map = pinMap(api, place, 16, true, this);
    m_map->setObjectName(QStringLiteral("pin-map"));
    new MapCredit(m_map);
    column->addWidget(m_map, 1);
    auto* bottom = new SurfaceCard(0, this);
    auto* row = new QHBoxLayout(bottom);
    row->setContentsMargins(16, 12, 16, 12 + bottomSafeInset(this));
    auto* open = new FilledButton(QStringLiteral("Open in your maps app"), false, bottom);
    open->setObjectName(QStringLiteral("pin-open-elsewhere"));
    open->setIcon(glyphIcon(Icon::Directions, 20, AppColors::onPrimary()));
    open->setMinimumHeight(48);
    // The lambda keeps its own copy of the place, as the constructor's reference is no longer
    // valid when the click comes.
    connect(open, &QAbstractButton::clicked, this, [place] { runDetached(openPinElsewhere(place), nullptr); });
    row->addWidget(open);
    column->addWidget(bottom);
}

void openPinScreen(QWidget* context, Api* api, const PinPlace& place) {
    // The screen is built just when a navigator is found, so nothing is left without an owner when
    // the widget stands outside of one.
    if (Navigator* navigator = Navigator::of(context)) navigator->push(new PinScreen(api, place), QStringLiteral("PinScreen"));
}
