/*
 * Keeps one camera, a centre and a zoom, and draws a map around it. Positions go through the
 * Mercator functions as world pixels, whose scale depends on the zoom, so two positions can be
 * compared only at the same zoom. Gestures, fitting and changed limits end in setCamera, which
 * limits the camera, moves the marker widgets, asks for a repaint and emits the change; a resize
 * does its own limiting. Painting goes from the background through the vector layer and the raster
 * tiles to the circles, with the markers above as child widgets.
 */
#include "platform/map/map_view.h"

#include "platform/map/night.h"
#include "platform/map/vector_layer.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace mercator {

// World pixels start at the north-west corner and y grows southwards, so latitude 0, longitude 0
// lands in the middle of the world square. The latitude is clamped because the formula runs to
// infinity at the poles; the longitude is not, so values past 180 fall outside the square.
QPointF project(const GeoPoint& point, double zoom) {
    const double world = kTileSize * std::exp2(zoom);
    const double lat = std::clamp(point.latitude, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180;
    const double x = (point.longitude + 180) / 360 * world;
    const double y = (1 - std::log(std::tan(lat) + 1 / std::cos(lat)) / std::numbers::pi) / 2 * world;
    return {x, y};
}

// The inverse of project: y = 0 gives n = pi and a latitude of about 85.05, and half the world's
// height gives 0. Nothing is clamped here, so a pixel outside the world gives a longitude beyond
// 180.
GeoPoint unproject(const QPointF& pixel, double zoom) {
    const double world = kTileSize * std::exp2(zoom);
    const double longitude = pixel.x() / world * 360 - 180;
    const double n = std::numbers::pi * (1 - 2 * pixel.y() / world);
    const double latitude = std::atan(std::sinh(n)) * 180 / std::numbers::pi;
    return {latitude, longitude};
}

// Each zoom step halves the result, and at 60 degrees it is half that of the equator. The constant
// is not derived from kTileSize, so the two have to be changed together.
double metresPerPixel(double latitude, double zoom) {
    return 156543.03392 * std::cos(latitude * std::numbers::pi / 180) / std::exp2(zoom);
}

}  // namespace mercator

namespace {

constexpr int kDragSlop = 4;        // pixels a press may move and still be a tap
constexpr double kWheelStep = 0.5;  // zoom per wheel notch

}  // namespace

MapView::MapView(QWidget* parent) : QWidget(parent), m_background(0xE6, 0xE6, 0xE6) {
    // Without tracking, move events arrive only while a button is held.
    setMouseTracking(false);
    // Qt no longer clears the widget before painting, so paintEvent must fill the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

MapView::~MapView() = default;

GeoBounds MapView::worldBounds() {
    return {{-85.05, -180}, {85.05, 180}};
}

void MapView::setBackground(QColor colour) {
    m_background = colour;
    update();
}

void MapView::setNight(bool night) {
    if (m_night == night) return;
    m_night = night;
    update();
}

// The layer is shared and may outlive its use here, so the old one is disconnected first. Null
// leaves the view without a vector layer.
void MapView::setVectorLayer(std::shared_ptr<VectorLayer> layer) {
    if (m_vector) disconnect(m_vector.get(), nullptr, this, nullptr);
    m_vector = std::move(layer);
    if (m_vector) connect(m_vector.get(), &VectorLayer::tileReady, this, qOverload<>(&QWidget::update));
    update();
}

// Switching off during a press forgets it, so the release that follows is neither a tap nor the
// end of a drag. Later presses still report taps, since only moving and zooming check this flag.
void MapView::setInteractive(bool interactive) {
    m_interactive = interactive;
    if (!interactive) {
        m_pressAt.reset();
        m_dragging = false;
    }
}

void MapView::setZoomLimits(double minZoom, double maxZoom) {
    // The upper limit never falls below the lower one, because std::clamp in limited() needs an
    // ordered range: limits of 5 and 3 become 5 and 5.
    m_minZoom = std::max(0.0, minZoom);
    m_maxZoom = std::max(m_minZoom, std::min(maxZoom, double(TileLayer::kMaxZoom)));
    setCamera(m_camera, false);
}

void MapView::setBounds(std::optional<GeoBounds> bounds) {
    m_bounds = bounds;
    setCamera(m_camera, false);
}

MapCamera MapView::limited(MapCamera camera) const {
    // The zoom comes first, since the bounds below are projected at the limited zoom.
    camera.zoom = std::clamp(camera.zoom, m_minZoom, m_maxZoom);
    camera.centre.latitude = std::clamp(camera.centre.latitude, -mercator::kMaxLatitude, mercator::kMaxLatitude);
    camera.centre.longitude = std::clamp(camera.centre.longitude, -180.0, 180.0);
    if (!m_bounds) return camera;
    // The view stays inside the bounds; a view larger than them is centred on them.
    const QPointF low = mercator::project({m_bounds->northEast.latitude, m_bounds->southWest.longitude}, camera.zoom);
    // With y growing southwards, the low corner is the north-west one and this is the south-east
    // one.
    const QPointF high = mercator::project({m_bounds->southWest.latitude, m_bounds->northEast.longitude}, camera.zoom);
    QPointF centre = mercator::project(camera.centre, camera.zoom);
    const double halfW = width() / 2.0;
    const double halfH = height() / 2.0;
    // With an extent from 100 to 1100 and a half view of 200, the centre is kept between 300 and
    // 900. An extent from 100 to 400 is narrower than the view and gives 250; returning early
    // there also keeps the clamp range from being reversed.
    const auto fit = [](double value, double from, double to, double half) {
        if (to - from <= 2 * half) return (from + to) / 2;
        return std::clamp(value, from + half, to - half);
    };
    centre.setX(fit(centre.x(), low.x(), high.x(), halfW));
    centre.setY(fit(centre.y(), low.y(), high.y(), halfH));
    camera.centre = mercator::unproject(centre, camera.zoom);
    return camera;
}

void MapView::setCamera(MapCamera camera, bool byGesture) {
    camera = limited(camera);
    // Compared after limiting, so a drag pushing against the edge of the bounds emits nothing.
    if (camera == m_camera) return;
    m_camera = camera;
    // Markers are placed before the signal, so its receivers find them at their new positions.
    placeMarkers();
    update();
    emit cameraChanged(byGesture);
}

void MapView::moveTo(const GeoPoint& centre, std::optional<double> zoom) {
    setCamera({centre, zoom.value_or(m_camera.zoom)}, false);
}

void MapView::fitPoints(const QList<GeoPoint>& points, const QMargins& margins, double maxZoom) {
    if (points.isEmpty()) return;
    // The box starts inside out, so the first point sets all four sides.
    double south = 90, north = -90, west = 180, east = -180;
    for (const GeoPoint& p : points) {
        south = std::min(south, p.latitude);
        north = std::max(north, p.latitude);
        west = std::min(west, p.longitude);
        east = std::max(east, p.longitude);
    }
    // At least one pixel of room keeps the logarithm below finite when the margins use up the
    // view.
    const double roomW = std::max(1, width() - margins.left() - margins.right());
    const double roomH = std::max(1, height() - margins.top() - margins.bottom());
    // Sizes at zoom 0, then the zoom at which they fill the room.
    const QPointF a = mercator::project({north, west}, 0);
    const QPointF b = mercator::project({south, east}, 0);
    // A single point has no extent; the tiny minimum avoids dividing by zero and gives a huge
    // zoom, so that maxZoom decides.
    const double spanW = std::max(b.x() - a.x(), 1e-9);
    const double spanH = std::max(b.y() - a.y(), 1e-9);
    // A span of 2 pixels at zoom 0 in a room of 512 gives log2(256) = 8; the tighter direction
    // wins.
    const double zoom = std::min({std::log2(roomW / spanW), std::log2(roomH / spanH), maxZoom});
    // The middle of the box, moved so that the margins sit around it.
    const QPointF middle = (mercator::project({north, west}, zoom) + mercator::project({south, east}, zoom)) / 2;
    // A right margin of 100 with none on the left moves the camera 50 pixels east, which puts the
    // points 50 pixels left of the middle.
    const QPointF shift((margins.right() - margins.left()) / 2.0, (margins.bottom() - margins.top()) / 2.0);
    setCamera({mercator::unproject(middle + shift, zoom), zoom}, false);
}

QPointF MapView::screenPoint(const GeoPoint& point) const {
    const QPointF centre = mercator::project(m_camera.centre, m_camera.zoom);
    return mercator::project(point, m_camera.zoom) - centre + QPointF(width() / 2.0, height() / 2.0);
}

GeoPoint MapView::geoPoint(const QPointF& screen) const {
    const QPointF centre = mercator::project(m_camera.centre, m_camera.zoom);
    return mercator::unproject(screen - QPointF(width() / 2.0, height() / 2.0) + centre, m_camera.zoom);
}

// ---- Layers ----

void MapView::setTileLayers(QList<std::shared_ptr<TileLayer>> layers) {
    // Disconnecting first keeps a layer that is in both lists from being connected twice. The list
    // must hold no null layers, and its first layer is painted lowest.
    for (const auto& layer : std::as_const(m_layers)) disconnect(layer.get(), nullptr, this, nullptr);
    m_layers = std::move(layers);
    for (const auto& layer : std::as_const(m_layers))
        connect(layer.get(), &TileLayer::tileReady, this, qOverload<>(&QWidget::update));
    update();
}

void MapView::setCircles(QList<MapCircle> circles) {
    m_circles = std::move(circles);
    update();
}

void MapView::addMarker(QWidget* marker, const GeoPoint& point, MarkerAnchor anchor) {
    // The view becomes the marker's parent and so its owner. Changing the parent hides a widget,
    // hence the show() below.
    marker->setParent(this);
    // Presses on a marker reach the map, so drags and taps work there too.
    marker->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_markers.append({marker, point, anchor});
    marker->show();
    placeMarkers();
}

void MapView::moveMarker(QWidget* marker, const GeoPoint& point) {
    for (Marker& m : m_markers)
        if (m.widget == marker) m.point = point;
    placeMarkers();
}

void MapView::removeMarker(QWidget* marker) {
    m_markers.removeIf([marker](const Marker& m) { return m.widget == marker; });
    // Deletion waits for the event loop, so a marker can be removed from one of its own handlers.
    // The widget is deleted even when it was not in the list.
    if (marker) marker->deleteLater();
}

void MapView::clearMarkers() {
    for (const Marker& m : std::as_const(m_markers))
        if (m.widget) m.widget->deleteLater();
    m_markers.clear();
}

QList<QWidget*> MapView::markers() const {
    QList<QWidget*> out;
    for (const Marker& m : m_markers)
        if (m.widget) out << m.widget.data();
    return out;
}

void MapView::placeMarkers() {
    // Entries whose widget is gone are dropped first, as the loop uses the pointers unchecked.
    m_markers.removeIf([](const Marker& m) { return m.widget.isNull(); });
    for (const Marker& m : std::as_const(m_markers)) {
        // A size that is not empty wins over the hint, so a marker whose content grows keeps its
        // size until something resizes it.
        const QSize size = m.widget->size().isEmpty() ? m.widget->sizeHint() : m.widget->size();
        m.widget->resize(size);
        const QPointF at = screenPoint(m.point);
        // For a point at y = 300 and a height of 40, the top is at 260 with BottomCentre and at
        // 280 otherwise.
        const double top = m.anchor == MarkerAnchor::BottomCentre ? at.y() - size.height() : at.y() - size.height() / 2.0;
        m.widget->move(int(std::lround(at.x() - size.width() / 2.0)), int(std::lround(top)));
    }
}

// ---- Drawing ----

void MapView::paintTiles(QPainter& painter, TileLayer& layer) {
    // The nearest whole zoom supplies the tiles: zoom 12.3 uses level 12 enlarged about 1.23
    // times, and 12.6 uses level 13 reduced to about 0.76.
    const int z = std::clamp(int(std::floor(m_camera.zoom + 0.5)), 0, TileLayer::kMaxZoom);
    const double scale = std::exp2(m_camera.zoom - z);
    const double side = mercator::kTileSize * scale;
    const QPointF centre = mercator::project(m_camera.centre, m_camera.zoom);
    const QPointF origin = centre - QPointF(width() / 2.0, height() / 2.0);  // world pixel of the view's corner
    const int count = 1 << z;
    // The ranges are cut to the tiles that exist and the world is not repeated sideways; a view
    // wholly outside it leaves an empty range.
    const int x0 = std::max(0, int(std::floor(origin.x() / side)));
    const int y0 = std::max(0, int(std::floor(origin.y() / side)));
    const int x1 = std::min(count - 1, int(std::floor((origin.x() + width()) / side)));
    const int y1 = std::min(count - 1, int(std::floor((origin.y() + height()) / side)));
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scale != 1.0);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const QRectF target(x * side - origin.x(), y * side - origin.y(), side, side);
            if (const QImage* image = layer.tile({z, x, y}, m_night)) {
                painter.drawImage(target, *image);
                continue;
            }
            // Until the tile arrives, a part of a coarser tile in memory stands in for it.
            for (int up = 1; up <= 4 && z - up >= 0; ++up) {
                // Each level up halves the column and row, and the nearest level is tried first.
                // Column 13 two levels up is column 3.
                const TileId parent{z - up, x >> up, y >> up};
                if (const QImage* image = layer.cached(parent, m_night)) {
                    // In the parent's own pixels, whatever size the server's tiles are.
                    const double across = double(image->width()) / (1 << up);
                    const double down = double(image->height()) / (1 << up);
                    // Column 13 is the second of the four columns under parent 3, so in an image
                    // 256 pixels wide the part starts at 64 and is 64 wide.
                    const QRectF source((x - (parent.x << up)) * across, (y - (parent.y << up)) * down, across, down);
                    painter.drawImage(target, *image, source);
                    break;
                }
            }
        }
}

void MapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), m_night ? night::colour(m_background) : m_background);
    if (m_vector) {
        const QPointF centre = mercator::project(m_camera.centre, m_camera.zoom);
        const VectorView view{centre - QPointF(width() / 2.0, height() / 2.0), m_camera.zoom, size(), m_night, font()};
        m_vector->paint(painter, view);
    }
    for (const auto& layer : std::as_const(m_layers)) paintTiles(painter, *layer);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const MapCircle& circle : std::as_const(m_circles)) {
        // The scale at the circle's centre serves for the whole circle: 500 metres at 2 metres per
        // pixel gives a radius of 250.
        const double radius = circle.radiusMetres / mercator::metresPerPixel(circle.centre.latitude, m_camera.zoom);
        const QPointF at = screenPoint(circle.centre);
        painter.setBrush(circle.fill);
        if (circle.borderWidth > 0) painter.setPen(QPen(circle.border, circle.borderWidth));
        else painter.setPen(Qt::NoPen);
        painter.drawEllipse(at, radius, radius);
    }
}

void MapView::resizeEvent(QResizeEvent*) {
    const MapCamera before = m_camera;
    // Assigned directly because setCamera returns early for an unchanged camera, while the markers
    // must move whenever the middle of the view does.
    m_camera = limited(m_camera);
    placeMarkers();
    if (!(before == m_camera)) emit cameraChanged(false);
}

// ---- Gestures ----

void MapView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    m_pressAt = event->position();
    m_lastAt = event->position();
    m_dragging = false;
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressAt || !m_interactive) return;
    // The distance is the sum of both directions, so 3 across and 1 down already starts a drag.
    if (!m_dragging && (event->position() - *m_pressAt).manhattanLength() < kDragSlop) return;
    if (!m_dragging) {
        m_dragging = true;
        emit dragStarted();
    }
    const QPointF delta = event->position() - m_lastAt;
    // Until the drag starts this stays at the press point, so the first step includes the distance
    // already moved and the map does not lag behind the pointer.
    m_lastAt = event->position();
    // Subtracted because the map follows the pointer: dragging right moves the centre west.
    const QPointF centre = mercator::project(m_camera.centre, m_camera.zoom) - delta;
    setCamera({mercator::unproject(centre, m_camera.zoom), m_camera.zoom}, true);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressAt) return QWidget::mouseReleaseEvent(event);
    const bool dragged = m_dragging;
    // The press state is cleared before the signals, so a handler finds the gesture already over.
    m_pressAt.reset();
    m_dragging = false;
    if (dragged) emit dragFinished();
    else emit tapped(geoPoint(event->position()));
}

// Qt sends this in place of the second press, so no press is recorded and the second release is
// not a tap; the first click has already been reported as one.
void MapView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!m_interactive || event->button() != Qt::LeftButton) return;
    zoomAround(event->position(), m_camera.zoom + 1, true);
}

void MapView::wheelEvent(QWheelEvent* event) {
    // An ignored wheel event passes on to the parent widget, which can scroll with it.
    if (!m_interactive) return event->ignore();
    // Qt counts 120 units to a notch; finer devices send less, so 30 units zoom by 0.125.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0) return;
    zoomAround(event->position(), m_camera.zoom + notches * kWheelStep, true);
    event->accept();
}

// The point under the pointer stays where it is.
void MapView::zoomAround(const QPointF& screen, double zoom, bool byGesture) {
    // Clamped before the centre is worked out; left to setCamera, a wheel turn at the zoom limit
    // would slide the map instead of leaving it still.
    zoom = std::clamp(zoom, m_minZoom, m_maxZoom);
    const GeoPoint under = geoPoint(screen);
    const QPointF offset = screen - QPointF(width() / 2.0, height() / 2.0);
    // For a pointer 100 pixels right of the middle, the new centre lies 100 pixels west of the
    // point under it. Bounds applied in setCamera may still shift the result.
    const QPointF centre = mercator::project(under, zoom) - offset;
    setCamera({mercator::unproject(centre, zoom), zoom}, byGesture);
}
