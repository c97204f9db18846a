// The floating bug button over the window's pages. A tap takes a picture of the pages (unless a screen
// that must not be captured is up), gathers the report context and opens the report page. The button
// can be dragged; when let go it snaps to the nearer side and keeps its height for the life of the
// program.
#pragma once

#include <QAbstractButton>
#include <QPointF>
#include <QPointer>
#include <optional>

#include "core/app/bug_report.h"

class AppState;
class BugRouteObserver;
class Navigator;

class BugOverlay : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSize = 48;

    // Over the root navigator and its observer; capture is the part of the window the picture covers.
    BugOverlay(AppState& state, Navigator* navigator, BugRouteObserver* observer, QWidget* capture,
               QWidget* parent);
    ~BugOverlay() override;

    // The resting place, as fractions of the room; process-wide.
    static QPointF restingPlace();
    static void resetForTests();

    // The button's top-left corner in a window area of the size, at rest or at a drag position.
    static QPoint placeAt(QSize area, QPointF fractions);
    static QPoint clampDrag(QSize area, QPoint topLeft);
    // The resting place after a drag ending with the top-left corner there.
    static QPointF snap(QSize area, QPoint topLeft);

    // Whether the button should show now.
    bool wanted() const;
    bool reporting() const { return m_reporting; }
    // Re-checks visibility and place.
    void refresh();

    // The screenshot of the capture area as PNG bytes, or none (logged).
    std::optional<QByteArray> capture();
    // The context for a report from the button.
    Json context() const;
    QCoro::Task<void> report();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusMoved(QWidget* now);

    AppState& m_state;
    QPointer<Navigator> m_navigator;
    QPointer<BugRouteObserver> m_observer;
    QPointer<QWidget> m_capture;
    bool m_reporting = false;
    bool m_typing = false;
    std::optional<QPoint> m_drag;
    QPoint m_pressAt;
    QPoint m_grabOffset;
    bool m_moved = false;
};
