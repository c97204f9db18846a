// The screen trail for bug reports: the last 12 screens opened on one navigator, and the number of
// popups (dialogs, sheets, menus) open on it, which the bug button listens to.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "ui/kit/navigator.h"

class BugRouteObserver : public QObject, public NavigatorObserver {
    Q_OBJECT
public:
    static constexpr int kTrail = 12;

    explicit BugRouteObserver(QObject* parent = nullptr);

    QStringList screens() const { return m_screens; }
    int popupCount() const { return m_popups; }
    // The newest screen of the trail, or "home" when the trail is empty.
    QString current() const;
    // The newest route seen that is at this moment the top of its navigator, or none.
    Route* top() const;

    // The name the route was pushed under, else the class of the screen it shows, else its kind.
    static QString screenName(const Route* route);

    void didPush(Route* route, Route* previous) override;
    void didPop(Route* route, Route* previous) override;
    void didRemove(Route* route, Route* previous) override;
    void didReplace(Route* newRoute, Route* oldRoute) override;

signals:
    void popupCountChanged(int count);

private:
    void gone(Route* route);
    void recount();

    QStringList m_screens;
    QList<QPointer<Route>> m_routes;
    int m_popups = 0;
};
