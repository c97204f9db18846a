// A small slippy map: a Web Mercator camera (centre and fractional zoom) kept inside bounds and zoom
// limits, raster tile layers drawn bottom to top, circles sized in metres on the ground and markers that
// are widgets pinned to points. The mouse drags the map and the wheel and a double click zoom it; taps,
// drags and camera moves are signals, so screens stay in charge of what a gesture means.
#pragma once

#include <QColor>
#include <QList>
#include <QMargins>
#include <QMetaType>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <memory>
#include <optional>

#include "platform/map/tile_layer.h"

class VectorLayer;

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const GeoPoint&) const = default;
};

Q_DECLARE_METATYPE(GeoPoint)

struct GeoBounds {
    GeoPoint southWest;
    GeoPoint northEast;
};

// Web Mercator on a 256-pixel tile grid.
namespace mercator {
inline constexpr double kTileSize = 256;
inline constexpr double kMaxLatitude = 85.05112878;
// The point's place in world pixels at the zoom (x to the east, y to the south, 0 at 180° W / 85° N).
QPointF project(const GeoPoint& point, double zoom);
GeoPoint unproject(const QPointF& pixel, double zoom);
// Metres on the ground that one screen pixel covers at the latitude and zoom.
double metresPerPixel(double latitude, double zoom);
}  // namespace mercator

struct MapCamera {
    GeoPoint centre;
    double zoom = 2;
    bool operator==(const MapCamera&) const = default;
};

struct MapCircle {
    GeoPoint centre;
    double radiusMetres = 0;
    QColor fill;
    QColor border;
    double borderWidth = 0;
};

// Where a marker widget hangs from its point.
enum class MarkerAnchor { Centre, BottomCentre };

class MapView : public QWidget {
    Q_OBJECT
public:
    explicit MapView(QWidget* parent = nullptr);
    ~MapView() override;

    // ---- Camera ----
    MapCamera camera() const { return m_camera; }
    // Moves the camera there, kept inside the limits; not a gesture.
    void moveTo(const GeoPoint& centre, std::optional<double> zoom = std::nullopt);
    // The camera that shows every point inside the margins, at most at `maxZoom`; nothing without points.
    void fitPoints(const QList<GeoPoint>& points, const QMargins& margins, double maxZoom);
    void setZoomLimits(double minZoom, double maxZoom);
    double minZoom() const { return m_minZoom; }
    double maxZoom() const { return m_maxZoom; }
    // The camera keeps the view inside these bounds (none: anywhere).
    void setBounds(std::optional<GeoBounds> bounds);
    // Whether the mouse may drag and zoom the map.
    void setInteractive(bool interactive);
    bool interactive() const { return m_interactive; }
    // Where no tile is drawn.
    void setBackground(QColor colour);
    // Draws the map, its ground and its raster tiles in the night colours, for a dark screen.
    void setNight(bool night);
    bool night() const { return m_night; }

    QPointF screenPoint(const GeoPoint& point) const;
    GeoPoint geoPoint(const QPointF& screen) const;

    // ---- Layers, bottom to top: the vector base map, raster tiles, circles, markers ----
    void setVectorLayer(std::shared_ptr<VectorLayer> layer);
    const std::shared_ptr<VectorLayer>& vectorLayer() const { return m_vector; }
    void setTileLayers(QList<std::shared_ptr<TileLayer>> layers);
    const QList<std::shared_ptr<TileLayer>>& tileLayers() const { return m_layers; }
    void setCircles(QList<MapCircle> circles);
    const QList<MapCircle>& circles() const { return m_circles; }
    // The widget (taken over) stands at the point until it is removed or deleted.
    void addMarker(QWidget* marker, const GeoPoint& point, MarkerAnchor anchor = MarkerAnchor::Centre);
    void moveMarker(QWidget* marker, const GeoPoint& point);
    void removeMarker(QWidget* marker);
    void clearMarkers();
    QList<QWidget*> markers() const;

    // The camera limits shared by the views that fill a window with the world.
    static GeoBounds worldBounds();

signals:
    // After every camera change; `byGesture` when the person moved the map.
    void cameraChanged(bool byGesture);
    // A click that did not drag, at the map's point.
    void tapped(GeoPoint point);
    void dragStarted();
    void dragFinished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    struct Marker {
        QPointer<QWidget> widget;
        GeoPoint point;
        MarkerAnchor anchor;
    };
    void setCamera(MapCamera camera, bool byGesture);
    MapCamera limited(MapCamera camera) const;
    void zoomAround(const QPointF& screen, double zoom, bool byGesture);
    void placeMarkers();
    void paintTiles(QPainter& painter, TileLayer& layer);

    MapCamera m_camera;
    double m_minZoom = 0;
    double m_maxZoom = 19;
    std::optional<GeoBounds> m_bounds;
    bool m_interactive = true;
    QColor m_background;
    bool m_night = false;
    std::shared_ptr<VectorLayer> m_vector;
    QList<std::shared_ptr<TileLayer>> m_layers;
    QList<MapCircle> m_circles;
    QList<Marker> m_markers;
    std::optional<QPointF> m_pressAt;
    QPointF m_lastAt;
    bool m_dragging = false;
};
