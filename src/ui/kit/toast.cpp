#include "ui/kit/toast.h"

#include <QAccessible>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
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

// Places a popup's box at the bottom of the root page stack and keeps it there when the stack resizes.
class PopupLayer : public QWidget {
public:
    PopupLayer(PopupBox* box, Navigator* root) : QWidget(root), m_box(box) {
        box->setParent(this);
        setAttribute(Qt::WA_NoSystemBackground);
        root->installEventFilter(this);
        place();
    }

    void place() {
        QWidget* root = parentWidget();
        const int width = qMin(root->width() - 2 * kSideMargin, kMaxBoxWidth) + 2 * kShadow;
        const int height = m_box->heightForWidth(width);
        // 88 above the larger of the keyboard and the bottom safe area; a desktop window has neither.
        const int bottom = 88 - kShadow;
        setGeometry((root->width() - width) / 2, root->height() - bottom - height, width, height);
        m_box->setGeometry(rect());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return false;
    }

private:
    PopupBox* m_box;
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

void announce(QWidget* box) {
    QAccessibleEvent event(box, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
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
            button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 6px 10px; "
                                                 "background: transparent; border-radius: 8px; }"
                                                 "QPushButton:hover { background: %2; }")
                                      .arg(AppColors::primary().name(), AppColors::primarySoft().name()));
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

QRect PopupBox::textRect() const {
    const QRect card = rect().adjusted(kShadow, kShadow, -kShadow, -kShadow);
    int left = card.left() + kPadX + (m_important ? kIcon + kGap : 0);
    int right = card.right() - kPadX - (m_action ? m_action->sizeHint().width() + kGap / 2 : 0);
    return QRect(QPoint(left, card.top() + kPadY), QPoint(right, card.bottom() - kPadY));
}

int PopupBox::textHeight(int width) const { return layoutText(m_text, font(), qMax(1, width), nullptr, {}); }

int PopupBox::heightForWidth(int width) const {
    const int textWidth = width - 2 * kShadow - 2 * kPadX - (m_important ? kIcon + kGap : 0) -
                          (m_action ? m_action->sizeHint().width() + kGap / 2 : 0);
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
    shadow::paint(painter, card, 14, kElevation);
    painter.setBrush(AppColors::surface());
    painter.setPen(QPen(m_important ? AppColors::danger() : AppColors::primary(), 1.5));
    painter.drawRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), 14, 14);

    const QRect text = textRect();
    const int height = textHeight(text.width());
    const int top = int(card.center().y()) - height / 2;
    if (m_important) {
        painter.setFont(AppIcons::font(kIcon));
        painter.setPen(AppColors::danger());
        painter.drawText(QRect(int(card.left()) + kPadX, int(card.center().y()) - kIcon / 2, kIcon, kIcon),
                         Qt::AlignCenter, AppIcons::glyph(Icon::ErrorOutline));
    }
    painter.setFont(font());
    painter.setPen(AppColors::ink());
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
    const int width = qMin(this->width() - 2 * kSideMargin, kMaxBoxWidth) + 2 * kShadow;
    const int height = m_box->heightForWidth(width);
    m_box->setGeometry((this->width() - width) / 2, this->height() - 8 + kShadow - height, width, height);
}

void ToastSpot::resizeEvent(QResizeEvent*) { place(); }

void ToastSpot::hideEvent(QHideEvent*) {
    // Off screen: the toast's timer has nothing left to do.
    m_timer->stop();
}

// --- Popups and toasts ---------------------------------------------------------------------------------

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
    auto* layer = new PopupLayer(box, root);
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
    if (ToastSpot* spot = ToastSpot::current()) {
        hideToasts();
        spot->show(text, actionLabel, std::move(onAction), important);
        return;
    }
    showPopup(context, text, actionLabel, important, std::move(onAction));
}

void doneToast(QWidget* context, const QString& text, const QString& actionLabel, std::function<void()> onAction) {
    if (ToastSpot* spot = ToastSpot::current()) {
        hideToasts();
        spot->show(text, actionLabel, std::move(onAction), false);
        return;
    }
    showPopup(context, text, actionLabel, false, std::move(onAction));
}

void undoToast(QWidget* context, const QString& text, std::function<void()> undo) {
    const QString label = QStringLiteral("Undo");
    if (ToastSpot* spot = ToastSpot::current()) {
        hideToasts();
        spot->show(text, label, std::move(undo), false, 5000ms);
        return;
    }
    showPopup(context, text, label, false, std::move(undo), 5000ms);
}
