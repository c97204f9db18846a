#include "ui/kit/toast.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <algorithm>
#include <optional>
#include <utility>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "ui/kit/accessible.h"
#include "ui/kit/navigator.h"
#include "ui/kit/shadow.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

constexpr int kElevation = 4;
const int kShadow = shadow::margin(kElevation);  // room around the card for its shadow
constexpr int kPadX = 14;
constexpr int kPadY = 12;
constexpr int kIcon = 18;
constexpr int kGap = 10;
constexpr int kMaxLines = 4;
constexpr int kSideMargin = 12;
constexpr int kMaxBoxWidth = 560;  // a wide window keeps a readable card, centred

QList<ToastSpot*>& openSpots() {
    static QList<ToastSpot*> spots;
    return spots;
}

// The popup on screen and its timer; at most one exists.
struct Popup {
    QPointer<QWidget> layer;
    QPointer<PopupBox> box;
};
Popup& popup() {
    static Popup current;
    return current;
}

// Lays the text out in at most four lines, the last cut with an ellipsis when more would follow; paints it
// when given a painter. Returns the height of the lines.
int layoutText(const QString& text, const QFont& font, int width, QPainter* painter, QPointF at) {
    QString shown = text;
    shown.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    bool cut = false;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        if (layout.lineCount() == kMaxLines) {
            cut = line.textStart() + line.textLength() < shown.size();
            break;
        }
    }
    layout.endLayout();
    if (painter) {
        const int lines = layout.lineCount();
        for (int i = 0; i < lines - (cut ? 1 : 0); ++i) layout.lineAt(i).draw(painter, at);
        if (cut) {
            const QTextLine last = layout.lineAt(lines - 1);
            QString rest = shown.mid(last.textStart());
            rest.replace(QChar::LineSeparator, u' ');
            const QString elided = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
            painter->drawText(QPointF(at.x(), at.y() + last.y() + last.ascent()), elided);
        }
    }
    return qCeil(y);
}

// The parts of the area a toast must leave in sight: every text input a person can type in, and the
// focused widget (for a list, its focused row). Rectangles in the area's coordinates.
QList<QRect> keptInSight(QWidget* area, const QWidget* toast) {
    QList<QRect> kept;
    // The part of the widget's rectangle that is on screen (not scrolled away), in the area's coordinates.
    const auto add = [&](const QWidget* widget, const QRect& part) {
        if (!widget->isVisible() || (toast && (widget == toast || toast->isAncestorOf(widget)))) return;
        const QRect seen = part.intersected(widget->visibleRegion().boundingRect());
        const QRect at = QRect(widget->mapTo(area, seen.topLeft()), seen.size()).intersected(area->rect());
        if (!at.isEmpty()) kept << at;
    };
    // A field that fills most of the page (a long text being written) cannot be kept clear of.
    const auto field = [&](const QWidget* edit) {
        if (edit->height() < area->height() / 2) add(edit, edit->rect());
    };
    for (QWidget* widget : area->findChildren<QWidget*>()) {
        if (const auto* edit = qobject_cast<QLineEdit*>(widget); edit && !edit->isReadOnly()) field(edit);
        if (const auto* edit = qobject_cast<QTextEdit*>(widget); edit && !edit->isReadOnly()) field(edit);
        if (const auto* edit = qobject_cast<QPlainTextEdit*>(widget); edit && !edit->isReadOnly()) field(edit);
    }
    // The window's focus, also while another window is in front.
    QWidget* focused = area->window()->focusWidget();
    if (focused && area->isAncestorOf(focused) && focused->isVisible()) {
        if (const auto* view = qobject_cast<QAbstractItemView*>(focused)) {
            if (view->currentIndex().isValid()) {
                const QRect row = view->visualRect(view->currentIndex());
                add(view->viewport(), row);
            }
        } else if (focused->height() < area->height() / 2) {
            add(focused, focused->rect());
        }
    }
    return kept;
}

// The card moved up, from where it would sit, until it covers nothing of what must stay in sight; at the
// top of the area when no room is left below.
QRect clearOf(QRect card, const QList<QRect>& kept, const QRect& area) {
    constexpr int kGapToKept = 8;
    for (int round = 0; round < 32; ++round) {
        const auto covered = std::find_if(kept.cbegin(), kept.cend(), [&](const QRect& r) { return r.intersects(card); });
        if (covered == kept.cend()) return card;
        card.moveBottom(covered->top() - kGapToKept);
        if (card.top() < area.top() + kGapToKept) break;
    }
    card.moveTop(area.top() + kGapToKept);
    return card;
}

// Where the box of a toast goes in the area: centred in the span (the area's width unless given), its
// card's bottom at the given distance from the area's bottom, then clear of the inputs and the focused row.
QRect toastGeometry(PopupBox* box, QWidget* area, int bottom, std::optional<std::pair<int, int>> span = {}) {
    const auto [left, across] = span.value_or(std::pair{0, area->width()});
    const int width = qMin(across - 2 * kSideMargin, kMaxBoxWidth) + 2 * kShadow;
    const int height = box->heightForWidth(width);
    QRect card(left + (across - width) / 2 + kShadow, 0, width - 2 * kShadow, height - 2 * kShadow);
    card.moveBottom(area->height() - 1 - bottom);
    card = clearOf(card, keptInSight(area, box), area->rect());
    return card.adjusted(-kShadow, -kShadow, kShadow, kShadow);
}

const char* const kColumn = "toastColumn";

// The marked pane holding the widget, or none.
QWidget* columnOf(QWidget* widget) {
    for (QWidget* at = widget; at; at = at->parentWidget())
        if (at->property(kColumn).toBool()) return at;
    return nullptr;
}

// The top page's spot, when a toast raised from the context belongs there: a context in a marked pane
// takes only a spot in the same pane.
ToastSpot* spotFor(QWidget* context) {
    ToastSpot* spot = ToastSpot::current();
    if (!spot) return nullptr;
    QWidget* column = context ? columnOf(context) : nullptr;
    if (column && column != columnOf(spot)) return nullptr;
    return spot;
}

// Places a popup's box at the bottom of the root page stack and keeps it there when the stack resizes.
class PopupLayer : public QWidget {
public:
    PopupLayer(PopupBox* box, Navigator* root, QWidget* column) : QWidget(root), m_box(box), m_column(column) {
        box->setParent(this);
        setAttribute(Qt::WA_NoSystemBackground);
        root->installEventFilter(this);
        // Queued: the focus also moves while a page is being destroyed, when its children cannot be walked.
        connect(qApp, &QApplication::focusChanged, this, [this] { place(); }, Qt::QueuedConnection);
        place();
    }

    void place() {
        // 88 above the larger of the keyboard and the bottom safe area; a desktop window has neither.
        // Within the pane it was raised from, when it came from one.
        std::optional<std::pair<int, int>> span;
        if (m_column && m_column->isVisible())
            span = std::pair{m_column->mapTo(parentWidget(), QPoint(0, 0)).x(), m_column->width()};
        setGeometry(toastGeometry(m_box, parentWidget(), 88, span));
        m_box->setGeometry(rect());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return false;
    }

private:
    PopupBox* m_box;
    QPointer<QWidget> m_column;
};

// Whether the widget's page is the top page of its page stack, and that stack's page of the one around it,
// up to the window's: an overlay anywhere above it (a dialog of the window over a pane) covers it.
bool onTop(QWidget* widget) {
    bool inPage = false;
    for (Navigator* navigator = Navigator::of(widget); navigator;) {
        Route* route = navigator->routeOf(widget);
        if (!route || !route->isCurrent() || route->isPopup()) return false;
        inPage = true;
        widget = navigator;
        navigator = Navigator::of(navigator);
    }
    return inPage;
}

}  // namespace

std::optional<std::chrono::milliseconds> toastLifetime(bool hasAction, bool important, Stay stay) {
    if (important) return std::nullopt;
    if (stay) return stay;
    return hasAction ? 6000ms : 4000ms;
}

// --- PopupBox ------------------------------------------------------------------------------------------

PopupBox::PopupBox(const QString& text, const QString& actionLabel, std::function<void()> action,
                   std::function<void()> close, bool important, QWidget* parent)
    : QWidget(parent), m_text(text), m_important(important), m_close(std::move(close)) {
    setObjectName(QStringLiteral("toast"));
    setAccessibleName(text);
    setFont(AppFonts::font(14));
    m_closeArea = new QWidget(this);
    m_closeArea->setObjectName(QStringLiteral("toast-close"));
    m_closeArea->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (!actionLabel.isEmpty()) {
        m_action = new QPushButton(actionLabel, this);
        m_action->setObjectName(QStringLiteral("toast-action"));
        m_action->setFlat(true);
        m_action->setCursor(Qt::PointingHandCursor);
        m_action->setFont(AppFonts::font(14, QFont::Bold));
        Theme::follow(m_action, [button = m_action] {
            QColor hover = AppColors::toastInk();
            hover.setAlphaF(0.12f);
            button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 6px 10px; "
                                                 "background: transparent; border-radius: 8px; }"
                                                 "QPushButton:hover { background: %2; }")
                                      .arg(AppColors::toastAction().name(), hover.name(QColor::HexArgb)));
        });
        // Closes the toast first, then runs the action.
        connect(m_action, &QPushButton::clicked, this, [this, action = std::move(action)] {
            const auto close = m_close;
            if (close) close();
            if (action) action();
        });
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

int PopupBox::trailing() const {
    if (m_action) return m_action->sizeHint().width() + kGap / 2;
    return m_important ? kIcon + kGap : 0;
}

QRect PopupBox::textRect() const {
    const QRect card = rect().adjusted(kShadow, kShadow, -kShadow, -kShadow);
    int left = card.left() + kPadX + (m_important ? kIcon + kGap : 0);
    int right = card.right() - kPadX - trailing();
    return QRect(QPoint(left, card.top() + kPadY), QPoint(right, card.bottom() - kPadY));
}

int PopupBox::textHeight(int width) const { return layoutText(m_text, font(), qMax(1, width), nullptr, {}); }

int PopupBox::heightForWidth(int width) const {
    const int textWidth = width - 2 * kShadow - 2 * kPadX - (m_important ? kIcon + kGap : 0) - trailing();
    const int content = qMax(textHeight(textWidth), m_action ? m_action->sizeHint().height() : kIcon);
    return content + 2 * kPadY + 2 * kShadow;
}

QSize PopupBox::sizeHint() const { return {kMaxBoxWidth + 2 * kShadow, heightForWidth(kMaxBoxWidth + 2 * kShadow)}; }

void PopupBox::resizeEvent(QResizeEvent*) {
    const QRect text = textRect();
    m_closeArea->setGeometry(rect());
    if (m_action) {
        const QSize hint = m_action->sizeHint();
        m_action->setGeometry(text.right() + kGap / 2, (height() - hint.height()) / 2, hint.width(), hint.height());
    }
}

void PopupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // A filled card lifted off the page, unlike a field's outlined box.
    shadow::paint(painter, card, 14, kElevation);
    painter.setBrush(AppColors::toastCard());
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(card, 14, 14);

    const QRect text = textRect();
    const int height = textHeight(text.width());
    const int top = int(card.center().y()) - height / 2;
    if (m_important) {
        painter.setFont(AppIcons::font(kIcon));
        painter.setPen(AppColors::toastDanger());
        painter.drawText(QRect(int(card.left()) + kPadX, int(card.center().y()) - kIcon / 2, kIcon, kIcon),
                         Qt::AlignCenter, AppIcons::glyph(Icon::ErrorOutline));
        // A problem stays until it is closed: the mark says where.
        if (!m_action) {
            painter.setPen(AppColors::toastInk());
            painter.drawText(QRect(int(card.right()) - kPadX - kIcon, int(card.center().y()) - kIcon / 2, kIcon, kIcon),
                             Qt::AlignCenter, AppIcons::glyph(Icon::Close));
        }
    }
    painter.setFont(font());
    painter.setPen(AppColors::toastInk());
    layoutText(m_text, font(), text.width(), &painter, QPointF(text.left(), top));
}

void PopupBox::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto close = m_close;  // may delete this box
    if (close) close();
}

// --- ToastSpot -----------------------------------------------------------------------------------------

ToastSpot::ToastSpot(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child), m_timer(new ClockTimer(this)) {
    child->setParent(this);
    openSpots().append(this);
    connect(m_timer, &ClockTimer::timeout, this, &ToastSpot::hide);
}

ToastSpot::~ToastSpot() { openSpots().removeAll(this); }

ToastSpot* ToastSpot::current() {
    const QList<ToastSpot*> spots = openSpots();
    for (qsizetype i = spots.size() - 1; i >= 0; --i) {
        ToastSpot* spot = spots.at(i);
        if (!spot->isVisible()) continue;
        if (onTop(spot)) return spot;
    }
    return nullptr;
}

void ToastSpot::show(const QString& text, const QString& actionLabel, std::function<void()> action, bool important,
                     Stay stay) {
    m_timer->stop();
    if (m_box) m_box->deleteLater();
    QPointer<ToastSpot> self(this);
    m_box = new PopupBox(text, actionLabel, std::move(action), [self] { if (self) self->hide(); }, important, this);
    connect(qApp, &QApplication::focusChanged, m_box, [this] { place(); });
    place();
    m_box->show();
    m_box->raise();
    announce(m_box);
    if (const auto lifetime = toastLifetime(!actionLabel.isEmpty(), important, stay)) m_timer->start(*lifetime);
}

void ToastSpot::hide() {
    m_timer->stop();
    if (!m_box) return;
    m_box->hide();
    m_box->deleteLater();
    m_box = nullptr;
}

void ToastSpot::place() {
    m_child->setGeometry(rect());
    if (!m_box) return;
    m_box->setGeometry(toastGeometry(m_box, this, 8));
}

void ToastSpot::resizeEvent(QResizeEvent*) { place(); }

void ToastSpot::hideEvent(QHideEvent*) {
    // Off screen: the toast's timer has nothing left to do.
    m_timer->stop();
}

// --- Popups and toasts ---------------------------------------------------------------------------------

void setToastColumn(QWidget* pane) { pane->setProperty(kColumn, true); }

PopupBox* currentPopup() { return popup().box; }

void hideToasts() {
    Popup& current = popup();
    if (current.layer) {
        current.layer->hide();
        current.layer->deleteLater();
    }
    current = {};
}

void showPopup(QWidget* context, const QString& text, const QString& actionLabel, bool important,
               std::function<void()> action, Stay stay) {
    Navigator* root = Navigator::root(context);
    if (!root) return;
    hideToasts();
    auto layerGuard = std::make_shared<QPointer<QWidget>>();
    // Closing this popup touches nothing when a newer one has taken its place.
    auto close = [layerGuard] {
        if (*layerGuard && popup().layer == *layerGuard) hideToasts();
    };
    auto* box = new PopupBox(text, actionLabel, std::move(action), close, important);
    auto* layer = new PopupLayer(box, root, columnOf(context));
    *layerGuard = layer;
    popup() = {layer, box};
    if (const auto lifetime = toastLifetime(!actionLabel.isEmpty(), important, stay)) {
        auto* timer = new ClockTimer(layer);
        QObject::connect(timer, &ClockTimer::timeout, layer, close);
        timer->start(*lifetime);
    }
    if (!actionLabel.isEmpty()) {
        Navigator* near = Navigator::of(context);
        if (Route* page = near ? near->routeOf(context) : nullptr)
            QObject::connect(page, &Route::finished, layer, close);
    }
    root->addLayer(layer);
    announce(box);
}

void toast(QWidget* context, const QString& text, const QString& actionLabel, std::function<void()> onAction) {
    const bool important = problems::isImportant(text);
    if (ToastSpot* spot = spotFor(context)) {
        hideToasts();
        spot->show(text, actionLabel, std::move(onAction), important);
        return;
    }
    showPopup(context, text, actionLabel, important, std::move(onAction));
}

void doneToast(QWidget* context, const QString& text, const QString& actionLabel, std::function<void()> onAction) {
    if (ToastSpot* spot = spotFor(context)) {
        hideToasts();
        spot->show(text, actionLabel, std::move(onAction), false);
        return;
    }
    showPopup(context, text, actionLabel, false, std::move(onAction));
}

void undoToast(QWidget* context, const QString& text, std::function<void()> undo) {
    const QString label = QStringLiteral("Undo");
    if (ToastSpot* spot = spotFor(context)) {
        hideToasts();
        spot->show(text, label, std::move(undo), false, 5000ms);
        return;
    }
    showPopup(context, text, label, false, std::move(undo), 5000ms);
}
