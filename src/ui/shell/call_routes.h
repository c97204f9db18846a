// The root page stack's observer: the screen trail of the bug log, and which routes show a call page, so
// that a running call stays reachable while the program is locked.
#pragma once

#include <QHash>
#include <QPointer>
#include <functional>

#include "ui/kit/bug_route_observer.h"

class Navigator;

class CallRoutes : public BugRouteObserver {
    Q_OBJECT
public:
    // Answers whether a page is one of the call screens.
    using IsCall = std::function<bool(const QWidget* page)>;

    CallRoutes(Navigator* navigator, IsCall isCall, QObject* parent = nullptr);

    // Whether the route shows a call page; decided at its first look and kept for the route's life. A route
    // without a page counts as none.
    bool isCall(Route* route);
    // The full page in front (popups aside) is a call page.
    bool callOnTop();
    // Some route of the stack that is not a popup is a call page.
    bool callUnder();
    // Raised after every change of the stack, once the current work is done.
    int changes() const { return m_changes; }

    void didPush(Route* route, Route* previous) override;
    void didPop(Route* route, Route* previous) override;
    void didRemove(Route* route, Route* previous) override;
    void didReplace(Route* newRoute, Route* oldRoute) override;

signals:
    void changesRaised(int changes);

private:
    void raise();

    QPointer<Navigator> m_navigator;
    IsCall m_isCall;
    QHash<const Route*, bool> m_calls;
    int m_changes = 0;
    bool m_raising = false;
};
