/*
 * Draws a round button over its parent widget and turns a click into a bug report. App state,
 * focus, route popups, the hide counter and resizes of the parent lead to refresh(), which works
 * out place and visibility afresh from the current values. A press followed by enough movement
 * becomes a drag, held in m_drag until release stores the snapped result in g_place. A plain click
 * runs report(), which takes the picture and context first, then opens the page and keeps the
 * button hidden until that page gives its result.
 */
#include "ui/shell/bug_overlay.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "ui/kit/bug_route_observer.h"
#include "ui/kit/navigator.h"
#include "ui/shell/bug_report_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_icons.h"

namespace {

const QPointF kStart(1.0, 0.38);
// Kept as fractions, not pixels, so the place survives a window resize and is shared by overlays
// created later.
QPointF g_place = kStart;

bool isTextField(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
           qobject_cast<const QTextEdit*>(widget);
}

}  // namespace

BugOverlay::BugOverlay(AppState& state, Navigator* navigator, BugRouteObserver* observer, QWidget* capture,
                       QWidget* parent)
    : QAbstractButton(parent), m_state(state), m_navigator(navigator), m_observer(observer), m_capture(capture) {
    setObjectName(QStringLiteral("bug-button"));
    setAccessibleName(QStringLiteral("Report a bug"));
    setToolTip(QStringLiteral("Report a bug"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSize + 8, kSize + 8);  // room for the shadow
    connect(this, &QAbstractButton::clicked, this, [this] { BugLog::runUncaught(report()); });
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusMoved(now); });
    // Runs refresh() on the next turn of the event loop, not inside the code that changed the
    // count. Having this as context drops the call if the overlay is destroyed first.
    auto later = [this] { QTimer::singleShot(0, this, [this] { refresh(); }); };
    connect(BugButtonHidden::notifier(), &BugButtonHidden::countChanged, this, later);
    if (observer) connect(observer, &BugRouteObserver::popupCountChanged, this, later);
    connect(&state, &AppState::changed, this, [this] { refresh(); });
    if (parent) parent->installEventFilter(this);
    refresh();
}

BugOverlay::~BugOverlay() = default;

QPointF BugOverlay::restingPlace() { return g_place; }
void BugOverlay::resetForTests() { g_place = kStart; }

namespace {

struct Room {
    int x, y, bottom;
};

// The largest allowed left (x) and top (bottom), plus y, the full height that fractions are
// measured against. Areas under 600 px wide keep 140 px free at the bottom: 400 x 800 gives x 348,
// y 748, bottom 612. The floor of 0 keeps the std::clamp bounds in order for tiny areas.
Room roomOf(QSize area) {
    const int margin = area.width() >= 600 ? 4 : 140;
    return {std::max(0, area.width() - 52), std::max(0, area.height() - 52),
            std::max(0, area.height() - BugOverlay::kSize - margin)};
}

}  // namespace

// In a 400 x 800 area the starting place (1.0, 0.38) gives left 348 and top 284, rounded from
// 284.24.
QPoint BugOverlay::placeAt(QSize area, QPointF fractions) {
    const Room room = roomOf(area);
    const int left = std::clamp(int(std::lround(fractions.x() * room.x)), 0, room.x);
    const int top = std::clamp(int(std::lround(fractions.y() * room.y)), 0, room.bottom);
    return {left, top};
}

QPoint BugOverlay::clampDrag(QSize area, QPoint topLeft) {
    const Room room = roomOf(area);
    return {std::clamp(topLeft.x(), 0, room.x), std::clamp(topLeft.y(), 0, room.bottom)};
}

// The circle's centre decides the side: in a width of 400, left 176 puts it at 200 and goes right,
// while 175 goes left. Height is divided by room.y, the same value placeAt() multiplies by, so the
// button stays where it was let go. The zero check avoids dividing by zero in a very low area.
QPointF BugOverlay::snap(QSize area, QPoint topLeft) {
    const Room room = roomOf(area);
    const qreal x = topLeft.x() + kSize / 2.0 >= area.width() / 2.0 ? 1.0 : 0.0;
    const qreal y = room.y == 0 ? 0.0 : qreal(topLeft.y()) / room.y;
    return {x, y};
}

bool BugOverlay::wanted() const {
    // The setting is known only once the state is read.
    return !m_state.loading() && m_state.bugButton() && !m_reporting && !m_typing && BugButtonHidden::count() == 0 &&
           (!m_observer || m_observer->popupCount() == 0);
}

void BugOverlay::refresh() {
    QWidget* area = parentWidget();
    if (!area) return;
    const QPoint at = m_drag ? *m_drag : placeAt(area->size(), g_place);
    // The painted circle sits 4 px inside the widget, which leaves room for the shadow.
    move(at - QPoint(4, 4) + QPoint(0, 0));
    setVisible(wanted());
    if (isVisible()) raise();
    QAbstractButton::update();
}

void BugOverlay::focusMoved(QWidget* now) {
    // Text fields in other windows do not count, and a null widget (focus left the application)
    // ends typing.
    const bool typing = now && isTextField(now) && window() == now->window();
    if (typing == m_typing) return;
    m_typing = typing;
    refresh();
}

bool BugOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) refresh();
    return QAbstractButton::eventFilter(watched, event);
}

void BugOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(4, 4, kSize, kSize);
    // A soft shadow: a few widening rings of low alpha below the circle.
    for (int i = 4; i >= 1; --i) {
        QColor shade(0, 0, 0, 14);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shade);
        // The widest ring reaches 2 px out and is shifted 2 px down, so it ends at 56, exactly the
        // widget's lower edge.
        painter.drawEllipse(circle.adjusted(-i * 0.5, -i * 0.5 + 2, i * 0.5, i * 0.5 + 2));
    }
    QColor red(0xB3, 0x26, 0x1E);
    red.setAlphaF(0.88);
    painter.setBrush(red);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    painter.setFont(AppIcons::font(22));
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter, AppIcons::glyph(Icon::BugReport));
}

void BugOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && parentWidget()) {
        m_pressAt = event->globalPosition().toPoint();
        // Distance from the circle's corner, not the widget's, to the pointer, so the circle does
        // not jump when the drag starts.
        m_grabOffset = parentWidget()->mapFromGlobal(m_pressAt) - (pos() + QPoint(4, 4));
        m_moved = false;
    }
    QAbstractButton::mousePressEvent(event);
}

void BugOverlay::mouseMoveEvent(QMouseEvent* event) {
    QWidget* area = parentWidget();
    if (!area || !(event->buttons() & Qt::LeftButton)) return QAbstractButton::mouseMoveEvent(event);
    const QPoint global = event->globalPosition().toPoint();
    // Movement below the platform's drag distance still counts as a click, so the pressed state is
    // left alone.
    if (!m_moved && (global - m_pressAt).manhattanLength() < QApplication::startDragDistance()) return;
    m_moved = true;
    setDown(false);
    m_drag = clampDrag(area->size(), area->mapFromGlobal(global) - m_grabOffset);
    refresh();
}

void BugOverlay::mouseReleaseEvent(QMouseEvent* event) {
    // The base class does not get the release that ends a drag; it would otherwise be able to emit
    // clicked and open a report.
    if (m_moved && m_drag && parentWidget()) {
        g_place = snap(parentWidget()->size(), *m_drag);
        m_drag.reset();
        m_moved = false;
        setDown(false);
        refresh();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

std::optional<QByteArray> BugOverlay::capture() {
    if (NoCapture::count() >= 1) {
        BugLog::add(NoCapture::leftOutLine());
        return std::nullopt;
    }
    if (!m_capture) {
        BugLog::add(QStringLiteral("screenshot failed: nothing to capture"));
        return std::nullopt;
    }
    // Limits the picture's size on dense screens: a 400 x 800 widget at ratio 2 gives 600 x 1200
    // pixels, not 800 x 1600.
    const qreal ratio = std::min<qreal>(1.5, m_capture->devicePixelRatioF());
    QPixmap picture(m_capture->size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    m_capture->render(&picture);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (picture.isNull() || !picture.save(&buffer, "PNG") || bytes.isEmpty()) {
        BugLog::add(QStringLiteral("screenshot failed: the picture could not be made"));
        return std::nullopt;
    }
    return bytes;
}

Json BugOverlay::context() const {
    bug_button::ContextView view;
    view.fromButton = true;
    view.screen = m_observer ? m_observer->current() : QStringLiteral("home");
    view.screens = m_observer ? m_observer->screens() : QStringList();
    const QWidget* area = parentWidget() ? parentWidget() : this;
    view.size = area->size();
    view.pixelRatio = area->devicePixelRatioF();
    view.dark = AppColors::dark();
    view.locale = QLocale().bcp47Name();
    return bug_button::bugContext(m_state, view);
}

QCoro::Task<void> BugOverlay::report() {
    if (m_reporting) co_return;
    // Picture and context are taken before the push, so they describe the page the user was on and
    // not the report page.
    std::optional<QByteArray> shot = capture();
    QPointer<BugOverlay> self(this);
    if (!m_navigator) co_return;
    Json details = context();
    m_reporting = true;
    refresh();
    Navigator* navigator = m_navigator;
    auto* page = new BugReportScreen(m_state, shot, details);
    QString name = QStringLiteral("BugReportScreen");
    co_await navigator->pushForResult(page, name, RouteKind::FullscreenDialog);
    // The overlay may have been destroyed while the page was open, so members are touched only
    // after this check.
    if (!self) co_return;
    m_reporting = false;
    refresh();
}
