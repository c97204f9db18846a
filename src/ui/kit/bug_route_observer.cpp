/*
 * Keeps two records from a navigator's callbacks: screen names, oldest first, and weak pointers to
 * the routes themselves. The push, pop, remove and replace callbacks update the route list and
 * then call recount(), the one place where the popup count changes and is signalled. Names are
 * copied as text when a route arrives, so they do not depend on the route living on, and the two
 * lists may differ in length.
 */
#include "ui/kit/bug_route_observer.h"

#include "core/app/bug_log.h"

BugRouteObserver::BugRouteObserver(QObject* parent) : QObject(parent) {}

QString BugRouteObserver::current() const {
    return m_screens.isEmpty() ? QStringLiteral("home") : m_screens.last();
}

Route* BugRouteObserver::top() const {
    // Searches from the newest route back; a pointer may have turned null since the last
    // recount(), so it is tested before use.
    for (qsizetype i = m_routes.size() - 1; i >= 0; --i)
        if (Route* route = m_routes.at(i); route && route->isCurrent()) return route;
    return nullptr;
}

QString BugRouteObserver::screenName(const Route* route) {
    if (!route->name().isEmpty()) return route->name();
    // A screen of our own says what it is; a bare container does not.
    if (const QWidget* widget = route->widget()) {
        const QString className = QString::fromLatin1(widget->metaObject()->className());
        if (className != QLatin1String("QWidget") && !className.isEmpty()) return className;
    }
    return route->kindName();
}

void BugRouteObserver::didPush(Route* route, Route*) {
    m_routes.append(route);
    // Runs before the name is added, so a directly connected listener of popupCountChanged still
    // sees the previous screen as current().
    recount();
    m_screens.append(screenName(route));
    while (m_screens.size() > kTrail) m_screens.removeFirst();
    BugLog::add(QStringLiteral("open ") + m_screens.last());
}

void BugRouteObserver::didPop(Route* route, Route*) { gone(route); }

void BugRouteObserver::didRemove(Route* route, Route*) { gone(route); }

void BugRouteObserver::gone(Route* route) {
    m_routes.removeAll(route);
    recount();
    // The newest name goes whichever route went: the trail is a rough history, not a mirror of the stack.
    if (!m_screens.isEmpty()) m_screens.removeLast();
}

void BugRouteObserver::didReplace(Route* newRoute, Route* oldRoute) {
    if (oldRoute) m_routes.removeAll(oldRoute);
    m_routes.append(newRoute);
    recount();
    if (!m_screens.isEmpty()) m_screens.removeLast();
    m_screens.append(screenName(newRoute));
}

void BugRouteObserver::recount() {
    // Routes destroyed in the meantime leave null pointers, which must go before the loop below
    // dereferences each entry.
    m_routes.removeAll(nullptr);
    int popups = 0;
    for (const QPointer<Route>& route : m_routes)
        if (route->isPopup()) ++popups;
    // Opening a plain screen leaves the count as it was and stays silent.
    if (popups == m_popups) return;
    m_popups = popups;
    emit popupCountChanged(popups);
}
