// Choosing the centre of a new family place: the map moves under a fixed pin, with the new place's circle
// (at the radius already chosen) following the pin among the family's places.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "platform/map/map_view.h"

class Session;

class PlacePickerScreen : public QWidget {
    Q_OBJECT
public:
    // Where the map starts without a start point.
    static constexpr GeoPoint kDefaultPoint{51.5072, -0.1276};

    PlacePickerScreen(Session& session, qint64 chatId, QString name, double radius, std::optional<GeoPoint> start,
                      QWidget* parent = nullptr);

    // Pushes the picker over the context's page stack; the chosen point, or none when it was left by the back
    // button.
    static QCoro::Task<std::optional<GeoPoint>> pick(QWidget* context, Session& session, qint64 chatId, QString name,
                                                     double radius, std::optional<GeoPoint> start);

    MapView* map() const { return m_map; }
    // The point under the pin.
    GeoPoint at() const { return m_at; }
    // How many times the circles were drawn again after the map moved.
    int redraws() const { return m_redraws; }

private:
    void moved();
    void redraw();

    QPointer<Session> m_session;
    qint64 m_chatId;
    double m_radius;
    GeoPoint m_at;
    MapView* m_map = nullptr;
    bool m_redrawScheduled = false;
    int m_redraws = 0;
};
