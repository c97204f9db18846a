// The window's page stack. Pages fill the navigator, the newest in front; dialogs, sheets and popups are
// overlays above the current page with a scrim, and the page under them stays visible. Every route has a
// name, observers hear of every push, pop, removal and replacement, and a route's result comes back as
// the value of a task its caller awaits.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

class Navigator;

enum class RouteKind {
    Page,              // a full page
    FullscreenDialog,  // a page that is a dialog (closes with a cross instead of a back arrow)
    Dialog,            // a centred card over a scrim
    Sheet,             // a card from the bottom edge over a scrim
    Popup,             // a menu or other content floating over the page, without a scrim
};

class Route : public QObject {
    Q_OBJECT
public:
    QString name() const { return m_name; }
    RouteKind kind() const { return m_kind; }
    // The page, or the content of an overlay.
    QWidget* widget() const { return m_widget; }
    Navigator* navigator() const { return m_navigator; }
    // Dialogs, sheets and popups float over a page.
    bool isPopup() const;
    // Whether the route is the newest one of its navigator.
    bool isCurrent() const;
    // Whether the route is still on its navigator.
    bool isActive() const { return !m_outcome->value.has_value(); }
    // A stable name of the route's kind ("PageRoute", "DialogRoute", ...).
    QString kindName() const;
    // Whether tapping the scrim closes the overlay (with an empty result).
    bool dismissible() const { return m_dismissible; }

    // The value the route was popped with; empty when it was removed, replaced or dismissed.
    QCoro::Task<QVariant> result();

signals:
    void finished(const QVariant& result);

private:
    friend class Navigator;
    struct Outcome {
        std::optional<QVariant> value;
        std::coroutine_handle<> waiting;
    };
    struct Awaiter {
        std::shared_ptr<Outcome> outcome;
        bool await_ready() const noexcept { return outcome->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiting = handle; }
        QVariant await_resume() const { return *outcome->value; }
    };

    static QCoro::Task<QVariant> awaitOutcome(std::shared_ptr<Outcome> outcome);

    Route(Navigator* navigator, QWidget* widget, QWidget* host, QString name, RouteKind kind, bool dismissible);
    void finish(const QVariant& result);

    Navigator* m_navigator;
    QPointer<QWidget> m_widget;
    QPointer<QWidget> m_host;  // the page itself, or the overlay frame holding the content
    QString m_name;
    RouteKind m_kind;
    bool m_dismissible;
    bool m_focusTaken = false;  // whether the route has had the focus as the newest route
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
};

// Told of every change of a navigator's stack.
class NavigatorObserver {
public:
    virtual ~NavigatorObserver() = default;
    // route is the new top; previous the route under it, if any.
    virtual void didPush(Route* route, Route* previous) { (void)route, (void)previous; }
    // route was the top and went; previous is the new top.
    virtual void didPop(Route* route, Route* previous) { (void)route, (void)previous; }
    // route went from anywhere in the stack; previous is the route that was under it.
    virtual void didRemove(Route* route, Route* previous) { (void)route, (void)previous; }
    virtual void didReplace(Route* newRoute, Route* oldRoute) { (void)newRoute, (void)oldRoute; }
};

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The nearest navigator holding the widget, or none.
    static Navigator* of(const QWidget* widget);

    // Pushes a page (or a page-sized dialog); the navigator takes the widget.
    Route* push(QWidget* page, const QString& name = {}, RouteKind kind = RouteKind::Page);
    // Shows content over the current page: a centred card (Dialog), a card from the bottom (Sheet) or a
    // popup at its own geometry (Popup). Content whose property "bareOverlay" is true sits on the scrim
    // without a card; a sheet's content may set "sheetMaxWidth" (pixels, default 640) and "sheetMaxHeight"
    // (a share of the window, default 0.9) and "sheetAnchor" (a widget of the window, such as one pane of
    // it: the sheet centres on it and is no wider than it).
    Route* showOverlay(QWidget* content, RouteKind kind, const QString& name = {}, bool dismissible = true);
    // Pushes and waits for the route's result.
    QCoro::Task<QVariant> pushForResult(QWidget* page, QString name = {}, RouteKind kind = RouteKind::Page);
    QCoro::Task<QVariant> showForResult(QWidget* content, RouteKind kind, QString name = {},
                                        bool dismissible = true);

    // Pops the newest route with a result; the first route is never popped.
    bool pop(const QVariant& result = {});
    bool canPop() const { return m_routes.size() > 1; }
    // Pops until keep answers true for the newest route (or only the first is left).
    void popUntil(const std::function<bool(Route*)>& keep);
    // Removes a route from anywhere in the stack; its result is empty.
    void remove(Route* route);
    // Closes a route with a result: a pop when it is the newest, else a removal.
    void close(Route* route, const QVariant& result);
    // Puts a new route in place of an old one (the newest when old is none).
    Route* replace(Route* old, QWidget* page, const QString& name = {}, RouteKind kind = RouteKind::Page);

    Route* top() const { return m_routes.isEmpty() ? nullptr : m_routes.last(); }
    QList<Route*> routes() const { return m_routes; }
    // The route whose page or overlay holds the widget, or none.
    Route* routeOf(const QWidget* widget) const;
    // The outermost navigator holding the widget (the window's root page stack), or none.
    static Navigator* root(const QWidget* widget);
    // Closes the route whose page holds the widget, with the result; nothing when there is none.
    static void closeRouteOf(const QWidget* widget, const QVariant& result = {});
    // Whether the back action (Escape) may close the page; a page refuses it while it must stay (a call
    // that rings or runs). Pages allow it unless they say otherwise.
    static void setBackAllowed(QWidget* page, bool allowed) { page->setProperty("backRefused", !allowed); }
    static bool backAllowed(const QWidget* page) { return !page || !page->property("backRefused").toBool(); }

    // A layer above every route (toasts, banners); it places itself and stays on top until it goes.
    void addLayer(QWidget* layer);

    void addObserver(NavigatorObserver* observer);
    void removeObserver(NavigatorObserver* observer);

signals:
    void changed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Route* makeRoute(QWidget* widget, const QString& name, RouteKind kind, bool dismissible);
    void take(Route* route);  // out of the stack, finished with result, widgets deleted
    void arrange();
    Route* below(Route* route) const;

    QList<Route*> m_routes;
    QList<NavigatorObserver*> m_observers;
    QList<QPointer<QWidget>> m_layers;
};
