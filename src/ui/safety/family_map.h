// A family group's own views of its live locations and places: the strip at the top of the family chat
// (who shares, and at which place or since when) and the places screen with adding, removing and this
// device's switch for arrive and leave lines. Also the family's places as circles for any map of the chat.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/safety/family_places.h"
#include "platform/map/map_view.h"

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class Session;

// The green of the family's places.
QColor placeGreen();
// The family's places as map circles; none unless the chat is a family chat.
QList<MapCircle> familyMapCircles(const Session& session, qint64 chatId);

// One member on the strip: the name and "at <place>", how long ago, or "sharing".
struct FamilyStripEntry {
    QString name;
    QString status;
};
// The strip's entries from the chat's received live locations, in member order.
QList<FamilyStripEntry> familyStripEntries(const Session& session, qint64 chatId);

// A member's shared position that a new place can be put at.
struct PlaceOffer {
    QString name;
    GeoPoint point;
};
// The exact live locations of the chat's other members, in member order.
QList<PlaceOffer> placeOffers(const Session& session, qint64 chatId);

// The thin bar of a family chat; no size at all for any other chat.
class FamilyStrip : public QWidget {
    Q_OBJECT
public:
    FamilyStrip(Session& session, qint64 chatId, QWidget* parent = nullptr);
    void refresh();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void openMap();
    void openPlaces();

    QPointer<Session> m_session;
    qint64 m_chatId;
    QHBoxLayout* m_content = nullptr;
    bool m_shown = false;
};

// "Family places": the family's list of places, adding and removing them, and my arrive and leave switch.
class FamilyPlacesScreen : public QWidget {
    Q_OBJECT
public:
    FamilyPlacesScreen(Session& session, qint64 chatId, QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    // The add flow of the "Add a place" button.
    QCoro::Task<void> add();
    // Asks, then removes the place.
    QCoro::Task<void> removePlace(FamilyPlace place);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Answer {
        QString name;
        int where = -1;  // -1: where I am; -2: picked on the map; else an offer
        double radius = 200;
    };
    void rebuild();
    void setBusy(bool busy);
    void placeAdd();
    // mineKnown: a position of mine is at hand; without one the dialog starts on picking on the map.
    QCoro::Task<std::optional<Answer>> ask(QList<PlaceOffer> offers, bool mineKnown);
    bool mineKnown() const;
    QCoro::Task<std::optional<GeoPoint>> findMe();
    QCoro::Task<std::optional<GeoPoint>> pickerStart(QList<PlaceOffer> offers);

    QPointer<Session> m_session;
    qint64 m_chatId;
    QVBoxLayout* m_rows = nullptr;
    QPushButton* m_add = nullptr;
    bool m_busy = false;
};
