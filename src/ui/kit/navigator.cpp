#include "ui/kit/navigator.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QPainterPath>
#include <QResizeEvent>

#include "ui/theme/app_colors.h"

namespace {

constexpr int kDialogMinWidth = 280;
constexpr int kDialogMaxWidth = 560;
constexpr int kDialogWrapWidth = 400;
constexpr int kDialogInset = 24;  // the least space between a dialog and the window's edges
constexpr int kSheetMaxWidth = 640;
constexpr int kSheetInset = 12;  // the least space between a sheet and the sides of what it is raised over
constexpr qreal kCardRadius = 20;
const char* const kBareOverlay = "bareOverlay";  // content drawn straight on the scrim, without a card

// Holds an overlay route's content above the pages: the scrim, the card behind the content, and taps on
// the scrim that close a dismissible overlay.
class OverlayFrame : public QWidget {
public:
    OverlayFrame(QWidget* content, RouteKind kind, QWidget* parent)
        : QWidget(parent), m_content(content), m_kind(kind) {
        content->setParent(this);
        setAttribute(Qt::WA_NoSystemBackground);
        if (kind == RouteKind::Popup) setAttribute(Qt::WA_TransparentForMouseEvents, false);
    }

    std::function<void()> onScrimTap;

    void place() {
        if (!m_content) return;
        // Scrolling content shows the card behind it: a scroll area fills its page with the window's
        // ground unless told otherwise, which would square off the card's corners in the wrong colour.
        if (auto* scroll = qobject_cast<QScrollArea*>(m_content.data()); scroll && m_kind != RouteKind::Popup) {
            scroll->viewport()->setAutoFillBackground(false);
            if (scroll->widget()) scroll->widget()->setAutoFillBackground(false);
        }
        const QSize area = size();
        const QSize hint = m_content->sizeHint();
        auto heightFor = [&](int width) {
            return m_content->hasHeightForWidth() ? m_content->heightForWidth(width) : hint.height();
        };
        if (m_kind == RouteKind::Dialog) {
            const int widest = qMax(kDialogMinWidth, qMin(kDialogMaxWidth, area.width() - 2 * kDialogInset));
            // Wrapping content reports a narrow hint; it gets a comfortable reading width instead.
            const int wanted = m_content->hasHeightForWidth() ? qMax(hint.width(), kDialogWrapWidth) : hint.width();
            const int width = qBound(qMin(kDialogMinWidth, widest), wanted, widest);
            const int height = qMin(heightFor(width), area.height() - 2 * kDialogInset);
            m_content->setGeometry((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        } else if (m_kind == RouteKind::Sheet) {
            // Content may ask for a narrower sheet or a different share of the height.
            const int widest = m_content->property("sheetMaxWidth").isValid()
                                   ? m_content->property("sheetMaxWidth").toInt() : kSheetMaxWidth;
            const double tallest = m_content->property("sheetMaxHeight").isValid()
                                       ? m_content->property("sheetMaxHeight").toDouble() : 0.9;
            // A sheet raised from one pane of the window centres on that pane and keeps within it.
            QRect over(QPoint(0, 0), area);
            if (auto* anchor = qobject_cast<QWidget*>(m_content->property("sheetAnchor").value<QObject*>());
                anchor && anchor->isVisible() && anchor->window() == window())
                over = QRect(mapFrom(window(), anchor->mapTo(window(), QPoint(0, 0))), anchor->size()).intersected(rect());
            if (over.isEmpty()) over = QRect(QPoint(0, 0), area);
            const int width = qMax(0, qMin(widest, over.width() - 2 * kSheetInset));
            const int height = qMin(heightFor(width), int(area.height() * tallest));
            m_content->setGeometry(over.left() + (over.width() - width) / 2, area.height() - height, width, height);
        } else if (m_content->size().isEmpty()) {
            m_content->resize(hint);
        }
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

    void paintEvent(QPaintEvent*) override {
        if (m_kind == RouteKind::Popup || !m_content) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), QColor(0, 0, 0, 138));  // 54 % black
        if (m_content->property(kBareOverlay).toBool()) return;
        const QRectF card = m_content->geometry();
        QPainterPath path;
        if (m_kind == RouteKind::Sheet) {
            // Rounded at the top only.
            path.addRoundedRect(card.adjusted(0, 0, 0, kCardRadius), kCardRadius, kCardRadius);
            path = path.intersected([&] {
                QPainterPath clip;
                clip.addRect(card);
                return clip;
            }());
        } else {
            path.addRoundedRect(card, kCardRadius, kCardRadius);
        }
        painter.fillPath(path, AppColors::surface());
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (m_content && !m_content->geometry().contains(event->position().toPoint()) && onScrimTap) {
            const auto tap = onScrimTap;  // may delete this frame
            tap();
            return;
        }
        QWidget::mousePressEvent(event);
    }

private:
    QPointer<QWidget> m_content;
    RouteKind m_kind;
};

}  // namespace

// --- Route ---------------------------------------------------------------------------------------------

Route::Route(Navigator* navigator, QWidget* widget, QWidget* host, QString name, RouteKind kind, bool dismissible)
    : QObject(navigator), m_navigator(navigator), m_widget(widget), m_host(host), m_name(std::move(name)),
      m_kind(kind), m_dismissible(dismissible) {}

bool Route::isPopup() const {
    return m_kind == RouteKind::Dialog || m_kind == RouteKind::Sheet || m_kind == RouteKind::Popup;
}

bool Route::isCurrent() const { return isActive() && m_navigator->top() == this; }

QString Route::kindName() const {
    switch (m_kind) {
    case RouteKind::Page: return QStringLiteral("PageRoute");
    case RouteKind::FullscreenDialog: return QStringLiteral("FullscreenDialogRoute");
    case RouteKind::Dialog: return QStringLiteral("DialogRoute");
    case RouteKind::Sheet: return QStringLiteral("SheetRoute");
    case RouteKind::Popup: return QStringLiteral("PopupRoute");
    }
    return QStringLiteral("Route");
}

QCoro::Task<QVariant> Route::awaitOutcome(std::shared_ptr<Outcome> outcome) {
    // A named awaiter: GCC 12 destroys a temporary one twice when the coroutine resumes.
    Awaiter awaiter{std::move(outcome)};
    QVariant value = co_await awaiter;
    co_return value;
}

QCoro::Task<QVariant> Route::result() {
    // Only the shared outcome is kept: the route itself may be gone when the caller resumes.
    return awaitOutcome(m_outcome);
}

void Route::finish(const QVariant& result) {
    if (m_outcome->value) return;
    m_outcome->value = result;
    emit finished(result);
    if (std::coroutine_handle<> waiting = std::exchange(m_outcome->waiting, {})) {
        // The caller goes on in the next event-loop turn, after the navigator has finished this change.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiting] { waiting.resume(); },
                                  Qt::QueuedConnection);
    }
}

// --- Navigator -----------------------------------------------------------------------------------------

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("navigator"));
}

Navigator::~Navigator() {
    // Awaiting callers learn that their routes went without a result.
    for (Route* route : m_routes) route->finish({});
    m_routes.clear();
}

Navigator* Navigator::of(const QWidget* widget) {
    for (QWidget* at = widget ? widget->parentWidget() : nullptr; at; at = at->parentWidget())
        if (auto* navigator = qobject_cast<Navigator*>(at)) return navigator;
    return nullptr;
}

Navigator* Navigator::root(const QWidget* widget) {
    Navigator* outer = nullptr;
    if (auto* self = qobject_cast<const Navigator*>(widget)) outer = const_cast<Navigator*>(self);
    for (Navigator* at = Navigator::of(widget); at; at = Navigator::of(at)) outer = at;
    return outer;
}

void Navigator::closeRouteOf(const QWidget* widget, const QVariant& result) {
    if (Navigator* navigator = Navigator::of(widget))
        if (Route* route = navigator->routeOf(widget)) navigator->close(route, result);
}

Route* Navigator::routeOf(const QWidget* widget) const {
    for (Route* route : m_routes)
        if (QWidget* page = route->m_widget; page && (page == widget || page->isAncestorOf(widget))) return route;
    return nullptr;
}

void Navigator::addLayer(QWidget* layer) {
    layer->setParent(this);
    m_layers.append(layer);
    layer->show();
    layer->raise();
}

Route* Navigator::makeRoute(QWidget* widget, const QString& name, RouteKind kind, bool dismissible) {
    QWidget* host = widget;
    const bool overlay = kind == RouteKind::Dialog || kind == RouteKind::Sheet || kind == RouteKind::Popup;
    OverlayFrame* frame = nullptr;
    if (overlay) {
        frame = new OverlayFrame(widget, kind, this);
        host = frame;
    } else {
        widget->setParent(this);
    }
    auto* route = new Route(this, widget, host, name, kind, dismissible);
    if (frame) {
        QPointer<Route> guard(route);
        frame->onScrimTap = [this, guard] {
            if (!guard || !guard->isActive() || !guard->dismissible()) return;
            if (guard->isCurrent()) pop();
            else remove(guard);
        };
    }
    host->setGeometry(rect());
    return route;
}

Route* Navigator::push(QWidget* page, const QString& name, RouteKind kind) {
    Route* previous = top();
    Route* route = makeRoute(page, name, kind, true);
    m_routes.append(route);
    arrange();
    for (NavigatorObserver* observer : QList(m_observers)) observer->didPush(route, previous);
    emit changed();
    return route;
}

Route* Navigator::showOverlay(QWidget* content, RouteKind kind, const QString& name, bool dismissible) {
    Route* previous = top();
    Route* route = makeRoute(content, name, kind, dismissible);
    m_routes.append(route);
    arrange();
    for (NavigatorObserver* observer : QList(m_observers)) observer->didPush(route, previous);
    emit changed();
    return route;
}

QCoro::Task<QVariant> Navigator::pushForResult(QWidget* page, QString name, RouteKind kind) {
    Route* route = push(page, name, kind);
    co_return co_await route->result();
}

QCoro::Task<QVariant> Navigator::showForResult(QWidget* content, RouteKind kind, QString name, bool dismissible) {
    Route* route = showOverlay(content, kind, name, dismissible);
    co_return co_await route->result();
}

Route* Navigator::below(Route* route) const {
    const qsizetype index = m_routes.indexOf(route);
    return index > 0 ? m_routes.at(index - 1) : nullptr;
}

void Navigator::take(Route* route) {
    m_routes.removeOne(route);
    if (route->m_host) {
        route->m_host->hide();
        route->m_host->deleteLater();
    }
    route->deleteLater();
}

bool Navigator::pop(const QVariant& result) {
    if (!canPop()) return false;
    Route* route = m_routes.last();
    take(route);
    arrange();
    route->finish(result);
    for (NavigatorObserver* observer : QList(m_observers)) observer->didPop(route, top());
    emit changed();
    return true;
}

void Navigator::popUntil(const std::function<bool(Route*)>& keep) {
    while (canPop() && !keep(top())) pop();
}

void Navigator::remove(Route* route) {
    if (!route || !m_routes.contains(route)) return;
    Route* previous = below(route);
    take(route);
    arrange();
    route->finish({});
    for (NavigatorObserver* observer : QList(m_observers)) observer->didRemove(route, previous);
    emit changed();
}

void Navigator::close(Route* route, const QVariant& result) {
    if (!route || !m_routes.contains(route)) return;
    if (route == top() && canPop()) {
        pop(result);
        return;
    }
    Route* previous = below(route);
    take(route);
    arrange();
    route->finish(result);
    for (NavigatorObserver* observer : QList(m_observers)) observer->didRemove(route, previous);
    emit changed();
}

Route* Navigator::replace(Route* old, QWidget* page, const QString& name, RouteKind kind) {
    if (!old) old = top();
    Route* route = makeRoute(page, name, kind, true);
    const qsizetype index = old ? m_routes.indexOf(old) : -1;
    if (index >= 0) {
        m_routes.insert(index, route);
        take(old);
    } else {
        m_routes.append(route);
    }
    arrange();
    if (old) old->finish({});
    for (NavigatorObserver* observer : QList(m_observers)) observer->didReplace(route, old);
    emit changed();
    return route;
}

void Navigator::addObserver(NavigatorObserver* observer) {
    if (!m_observers.contains(observer)) m_observers.append(observer);
}

void Navigator::removeObserver(NavigatorObserver* observer) { m_observers.removeAll(observer); }

void Navigator::resizeEvent(QResizeEvent*) {
    for (Route* route : m_routes)
        if (route->m_host) route->m_host->setGeometry(rect());
}

void Navigator::arrange() {
    // The newest page and every overlay above it are shown; pages further down keep their state hidden.
    qsizetype firstShown = 0;
    for (qsizetype i = m_routes.size() - 1; i >= 0; --i) {
        if (!m_routes.at(i)->isPopup()) {
            firstShown = i;
            break;
        }
    }
    // Only the newest dialog card shows: one that comes over another (an alert over an open question)
    // hides it until it closes, so no card is ever drawn over another.
    qsizetype newestDialog = -1;
    for (qsizetype i = m_routes.size() - 1; i > firstShown; --i) {
        if (m_routes.at(i)->kind() == RouteKind::Dialog) {
            newestDialog = i;
            break;
        }
    }
    for (qsizetype i = 0; i < m_routes.size(); ++i) {
        QWidget* host = m_routes.at(i)->m_host;
        if (!host) continue;
        if (i < firstShown || (i < newestDialog && m_routes.at(i)->kind() == RouteKind::Dialog)) {
            host->hide();
            continue;
        }
        host->setGeometry(rect());
        if (auto* frame = dynamic_cast<OverlayFrame*>(host)) frame->place();
        host->show();
        host->raise();
    }
    m_layers.removeAll(nullptr);
    for (const QPointer<QWidget>& layer : m_layers) layer->raise();
    Route* current = top();
    if (current && current->m_widget && isVisible()) {
        // A page just shown that gave the focus to one of its own controls (a code pad, a text field) keeps
        // it there; otherwise the page itself takes it, so keys never reach a page underneath, and a page
        // uncovered again does not find the focus on whichever of its fields the window passed it to.
        QWidget* page = current->m_widget;
        QWidget* focused = page->window()->focusWidget();
        const bool ownControl = focused && focused != page && page->isAncestorOf(focused) && focused->isVisible();
        if (current->m_focusTaken || !ownControl) page->setFocus();
    }
    if (current) current->m_focusTaken = true;
}
