// The map of one chat's live locations, with what the chat screen shows of them outside the map: the bar
// of my own share, whether a chat has live locations, and the time texts. Also the raster tile layer of the
// account's server and the camera limits that every map of the program keeps to.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/safety/location_sharer.h"
#include "platform/map/map_view.h"

class Api;
class ChatInfo;
class QAbstractButton;
class QHBoxLayout;
class QVBoxLayout;
class Session;
class TextLabel;
class TileLayer;

// The raster tiles of the account's server, through the program's colour filter.
std::shared_ptr<TileLayer> ourTiles(Api& api);
// The tiles' colour filter.
const ColourMatrix& ourTileFilter();
// The smallest zoom at which the world fills a view of the size: log2(max side / 256), never below 2.
double worldZoom(QSizeF size);
// The bounds the camera keeps to: latitudes ±85.05, longitudes ±180.
GeoBounds worldEdges();
// Puts the server's base map under the map (unless maps leave it out) and starts it.
void addOurMap(MapView* map, Api& api);
// Keeps a map that the person moves inside the world edges, its minimum zoom filling the view.
void keepWorldFilled(MapView* map);

// The clock text of a time today, "tomorrow " and the clock text, or the day, month and clock text.
QString untilText(const QDateTime& time);
// Whether the chat has live locations to show: my share, received entries, or stored ones.
bool liveLocationsIn(Session& session, const ChatInfo& chat);

// One person on the map.
struct MapPerson {
    QString name;
    GeoPoint point;
    QColor colour;
    LocationPrecision precision;
    std::optional<QDateTime> seen;
    std::optional<QDateTime> moved;
};
// The people of the chat's received locations that can be placed, in the table's order.
QList<MapPerson> mapPeople(const Session& session, qint64 chatId);
// The text under a person's marker: name, precision, seen and moved, joined by " · ".
QString personLabel(const MapPerson& person);

class LocationScreen : public QWidget {
    Q_OBJECT
public:
    LocationScreen(Session& session, qint64 chatId, QWidget* parent = nullptr);
    ~LocationScreen() override;

    // The last position this screen found for me; it centres the next screen.
    static std::optional<GeoPoint>& lastPlace();

    MapView* map() const { return m_map; }
    const QList<MapPerson>& people() const { return m_people; }
    bool sharingShown() const;
    bool finding() const { return m_finding; }
    bool userMoved() const { return m_userMoved; }
    bool fitted() const { return m_fitted; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildMap();
    void buildPanel(QVBoxLayout* column);
    void redraw();
    void redrawMap();
    void redrawPanel();
    void rebuildChips();
    void fitChips();
    void fitOnce();
    std::optional<GeoPoint> myPoint() const;
    LocationSharer& sharer();
    QString summary() const;
    QString untilLabel() const;
    void jumpTo(const GeoPoint& point, double zoom = 15);

    QCoro::Task<void> opening();
    QCoro::Task<std::optional<GeoPoint>> locateMe(bool ask);
    QCoro::Task<void> goToMe();
    QCoro::Task<void> toggle();
    QCoro::Task<void> turnOn(bool off);
    QCoro::Task<std::optional<qint64>> howLong();
    QCoro::Task<void> sendHere();
    QCoro::Task<void> settings();

    QPointer<Session> m_session;
    qint64 m_chatId;
    LocationSharer* m_sharer = nullptr;
    MapView* m_map = nullptr;
    QWidget* m_meDot = nullptr;
    QList<QWidget*> m_personMarkers;
    QWidget* m_top = nullptr;
    QHBoxLayout* m_chips = nullptr;
    QWidget* m_chipRow = nullptr;
    QWidget* m_notice = nullptr;
    QAbstractButton* m_sendRow = nullptr;
    TextLabel* m_sendTitle = nullptr;
    QAbstractButton* m_shareRow = nullptr;
    QWidget* m_shareIcon = nullptr;
    TextLabel* m_shareText = nullptr;
    QAbstractButton* m_shareButton = nullptr;
    TextLabel* m_title = nullptr;
    QList<MapPerson> m_people;
    std::optional<bool> m_sharingOverride;
    bool m_fitted = false;
    std::optional<GeoPoint> m_me;
    bool m_finding = true;
    bool m_userMoved = false;
    bool m_sendingPin = false;
    bool m_fitPending = false;
};

// The bar of the chat screen while I share my live location into the chat; hidden otherwise. A tap opens
// the location screen (`open`); "Stop" stops the share.
class LiveShareBar : public QWidget {
    Q_OBJECT
public:
    LiveShareBar(Session& session, qint64 chatId, QWidget* parent = nullptr);
    void refresh();

signals:
    void openRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QCoro::Task<void> stop();
    QPointer<Session> m_session;
    qint64 m_chatId;
    TextLabel* m_text;
    QPointer<LocationSharer> m_watched;
};
