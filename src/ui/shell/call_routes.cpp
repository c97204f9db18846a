/*
 * Watches the navigator's route stack and remembers for each route whether it shows a call page.
 * The four observer callbacks pass the event to the base first and end in raise(), which folds a
 * burst of changes into one queued signal.
 */
#include "ui/shell/call_routes.h"

#include <QTimer>

#include "ui/kit/navigator.h"

CallRoutes::CallRoutes(Navigator* navigator, IsCall isCall, QObject* parent)
    : BugRouteObserver(parent), m_navigator(navigator), m_isCall(std::move(isCall)) {}

bool CallRoutes::isCall(Route* route) {
    if (!route) return false;
    const auto known = m_calls.constFind(route);
    if (known != m_calls.constEnd()) return *known;
    const bool call = route->widget() && m_isCall && m_isCall(route->widget());
    // A false answer is kept too, so the page test runs at most once in a route's life.
    m_calls.insert(route, call);
    // Forget the route when it goes.
    connect(route, &QObject::destroyed, this, [this, route] { m_calls.remove(route); });
    return call;
}

bool CallRoutes::callOnTop() {
    if (!m_navigator) return false;
    const QList<Route*> routes = m_navigator->routes();
    for (qsizetype i = routes.size() - 1; i >= 0; --i)
        if (!routes[i]->isPopup()) return isCall(routes[i]);
    return false;
}

bool CallRoutes::callUnder() {
    if (!m_navigator) return false;
    for (Route* route : m_navigator->routes())
        if (!route->isPopup() && isCall(route)) return true;
    return false;
}

void CallRoutes::didPush(Route* route, Route* previous) {
    BugRouteObserver::didPush(route, previous);
    isCall(route);
    raise();
}

void CallRoutes::didPop(Route* route, Route* previous) {
    BugRouteObserver::didPop(route, previous);
    raise();
}

void CallRoutes::didRemove(Route* route, Route* previous) {
    BugRouteObserver::didRemove(route, previous);
    raise();
}

void CallRoutes::didReplace(Route* newRoute, Route* oldRoute) {
    BugRouteObserver::didReplace(newRoute, oldRoute);
    isCall(newRoute);
    raise();
}

void CallRoutes::raise() {
    ++m_changes;
    if (m_raising) return;
    m_raising = true;
    // Two pushes in one turn of the event loop add 2 to m_changes but emit once, with the final
    // count.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the emit, so a change made by a slot queues another signal.
        m_raising = false;
        emit changesRaised(m_changes);
    });
}
