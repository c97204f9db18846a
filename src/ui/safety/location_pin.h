// A one-off location pin in a chat: the small map card in its bubble, the full map screen it opens and
// handing the place to the desktop's own map or browser.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "core/safety/location_pin.h"

class Api;
class MapView;

// A map centred on the place with a red pin standing on it; with `moves` false it ignores the mouse.
MapView* pinMap(Api* api, const PinPlace& place, double zoom = 16, bool moves = true, QWidget* parent = nullptr);
// Opens the public web map at the place in the desktop's browser or map handler; failures are ignored.
QCoro::Task<void> openPinElsewhere(PinPlace place);
// How the link is handed to the desktop (tests put a recorder in its place).
std::function<bool(const QUrl&)>& pinOpener();

// The card of a pin message: a small map and the label under it; a click opens the pin screen.
class PinCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 240;
    static constexpr int kMapHeight = 130;
    static constexpr int kHeight = kMapHeight + 4 + 20;

    PinCard(Api* api, const PinPlace& place, const QString& label, QWidget* parent = nullptr);
    MapView* map() const { return m_map; }

signals:
    void opened();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointer<Api> m_api;
    PinPlace m_place;
    MapView* m_map;
};

// The full-size map of a pin with the button that opens it elsewhere.
class PinScreen : public QWidget {
    Q_OBJECT
public:
    PinScreen(Api* api, const PinPlace& place, QWidget* parent = nullptr);
    MapView* map() const { return m_map; }

private:
    MapView* m_map;
};

// Pushes the pin screen for the place on the widget's navigator.
void openPinScreen(QWidget* context, Api* api, const PinPlace& place);
