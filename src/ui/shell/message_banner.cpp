/*
 * Shows one message card at a time at the top of a window and controls its life until removal.
 * MessageBanner::show() finds the navigator above the context, clears the previous card, puts a
 * new BannerView inside a BannerLayer and starts a timer that belongs to that layer. The card
 * paints itself and turns mouse gestures into two callbacks. A tap, an upward swipe and the
 * timeout all end in hide(), which works on the one record that shown() returns.
 */
#include "ui/shell/message_banner.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QVariantAnimation>

#include "core/base/clock_timer.h"
#include "core/chat/labels.h"
#include "ui/kit/accessible.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The margin is part of the widget's size: geometry adds it on both sides and painting takes it
// off again.
constexpr int kShadow = 6;  // room around the card for its shadow (elevation 6)
constexpr int kRadius = 16;
constexpr int kPadX = 14;
constexpr int kPadY = 12;
constexpr int kGap = 12;
constexpr int kSwipe = 24;  // an upward drag this long dismisses the card

QFont titleFont() {
    return AppFonts::font(15, QFont::Bold);
}
QFont lineFont() {
    return AppFonts::font(13.5);
}

// Lays the text out in at most maxLines lines of the width, the last one cut with an ellipsis.
QStringList linesOf(const QString& text, const QFont& font, int width, int maxLines) {
    // Line separators make the layout break where the text had newlines. With maxLines 2, the
    // first line is what the layout fits, and the second takes all the remaining text, flattened
    // to one line and elided.
    QStringList lines;
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    QTextLayout layout(flat, font);
    layout.beginLayout();
    int start = 0;
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            lines << QFontMetrics(font).elidedText(flat.mid(start).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
        start = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return lines;
}

// The layer above every page that holds the card and follows the window's width.
class BannerLayer : public QWidget {
public:
    // The navigator owns the layer and the layer owns the card, so removing the layer takes the
    // card, the animation and the timer with it. The filter is needed because a child widget is
    // not told when its parent is resized.
    BannerLayer(BannerView* view, Navigator* root) : QWidget(root), m_view(view) {
        view->setParent(this);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
        root->installEventFilter(this);
        place();
        // First drawn above its place, then it slides in once that frame is out.
        m_slide = new QVariantAnimation(this);
        m_slide->setDuration(int(MessageBanner::kSlide.count()));
        m_slide->setEasingCurve(QEasingCurve::OutCubic);
        m_slide->setStartValue(-height());
        m_slide->setEndValue(0);
        connect(m_slide, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { m_view->move(0, value.toInt()); });
        m_view->move(0, -height());
        // Queued on the animation itself, so the start is dropped if the layer is destroyed first.
        QMetaObject::invokeMethod(
            m_slide, [this] { m_slide->start(); }, Qt::QueuedConnection);
    }

    void place() {
        QWidget* root = parentWidget();
        // The card keeps 10 pixels free at each side until it reaches 560. A root 400 wide gives
        // 380 + 12 = 392 and x = 4, so the card itself starts at 4 + 6 = 10.
        const int width = qMin(root->width() - 2 * BannerView::kSide, BannerView::kMaxWidth) + 2 * kShadow;
        const int height = m_view->sizeHint().height();
        setGeometry((root->width() - width) / 2, BannerView::kTop - kShadow, width, height);
        m_view->resize(width, height);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returns false below so that the root still handles its own resize.
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return false;
    }

private:
    BannerView* m_view;
    QVariantAnimation* m_slide;
};

// The pointers are guarded because the window may destroy the layer before hide() runs.
struct Shown {
    std::optional<qint64> chat;
    QPointer<QWidget> layer;
    QPointer<BannerView> view;
    QPointer<ClockTimer> timer;
};

Shown& shown() {
    static Shown value;
    return value;
}

}  // namespace

BannerView::BannerView(const QString& title, const QString& line, std::function<void()> onTap,
                       std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent),
      m_title(title),
      m_line(line),
      m_onTap(std::move(onTap)),
      m_onDismiss(std::move(onDismiss)) {
    setObjectName(QStringLiteral("message-banner"));
    // The text is painted, not held in labels, so assistive tools get it from this name.
    setAccessibleName(QStringLiteral("New message from ") + title + QStringLiteral(": ") + line +
                      QStringLiteral(". Click to open."));
    // Clicking the card must not take the keyboard focus from a field being typed in.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize BannerView::sizeHint() const {
    // Room for two lines is reserved even when the message needs one, so the height does not
    // depend on the text.
    const int text = QFontMetrics(titleFont()).height() + 2 + 2 * QFontMetrics(lineFont()).lineSpacing();
    return {BannerView::kMaxWidth + 2 * kShadow, qMax(kAvatar, text) + 2 * kPadY + 2 * kShadow};
}

void BannerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // Largest outline first: the faint layers overlap and darken towards the card. The shift of
    // one pixel down still fits the margin, as i = 6 reaches 4 above and 6 below.
    for (int i = kShadow; i >= 1; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 12));
        painter.drawRoundedRect(card.adjusted(-i + 1, -i + 2, i - 1, i), kRadius + i, kRadius + i);
    }
    painter.setBrush(AppColors::bannerCard());
    painter.setPen(QPen(AppColors::line(), 1));
    // The half-pixel inset puts the one-pixel border on whole pixels.
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);

    // The avatar: the title's initials on the title's colour.
    const QRectF avatar(card.left() + kPadX, card.center().y() - kAvatar / 2.0, kAvatar, kAvatar);
    painter.setBrush(QColor::fromRgba(colourFor(m_title)));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(avatar);
    painter.setPen(Qt::white);
    painter.setFont(AppFonts::font(14, QFont::Bold));
    painter.drawText(avatar, Qt::AlignCenter, initialsOf(m_title));

    const int left = int(avatar.right()) + kGap;
    // For a widget 392 wide the card ends at 386 and the avatar at 58, so text starts at 70 and
    // gets 386 - 14 - 70 = 302.
    const int width = int(card.right()) - kPadX - left;
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics lineMetrics(lineFont());
    const QStringList lines = linesOf(m_line, lineFont(), width, 2);
    // Uses the real line count, so a short message is centred beside the avatar.
    const int height = titleMetrics.height() + 2 + int(lines.size()) * lineMetrics.lineSpacing();
    int top = int(card.center().y()) - height / 2;
    painter.setFont(titleFont());
    painter.setPen(AppColors::ink());
    painter.drawText(QRect(left, top, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(QString(m_title).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                             Qt::ElideRight, width));
    top += titleMetrics.height() + 2;
    painter.setFont(lineFont());
    painter.setPen(AppColors::muted());
    for (const QString& text : lines) {
        painter.drawText(QRect(left, top, width, lineMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                         text);
        top += lineMetrics.lineSpacing();
    }
}

void BannerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_pressAt = event->position().toPoint();
}

void BannerView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressAt) return;
    // Positive when the pointer moved up: pressed at 40 and released at 16 gives 24, just enough
    // to dismiss. The swipe is tested first because it may end outside the card, where a shorter
    // drag does nothing.
    const int rise = m_pressAt->y() - event->position().toPoint().y();
    m_pressAt.reset();
    // The callbacks may delete this card.
    if (rise >= kSwipe) {
        if (m_onDismiss) m_onDismiss();
    } else if (rect().contains(event->position().toPoint())) {
        if (m_onTap) m_onTap();
    }
}

void MessageBanner::show(QWidget* context, qint64 chatId, const QString& title, std::function<void()> onTap,
                         const QString& line) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    // Returning before hide() leaves a banner already on show untouched.
    if (!root) return;
    hide();
    Shown& now = shown();
    now.chat = chatId;
    auto tap = [onTap = std::move(onTap)] {
        // The local copy stays valid even if the card holding this lambda goes. Hiding comes first
        // so that a banner shown by the action is not removed by this tap.
        const auto action = onTap;
        MessageBanner::hide();
        if (action) action();
    };
    auto* view = new BannerView(title, line, tap, [] { MessageBanner::hide(); });
    auto* layer = new BannerLayer(view, root);
    now.layer = layer;
    now.view = view;
    auto* timer = new ClockTimer(layer);
    QObject::connect(timer, &ClockTimer::timeout, layer, [] { MessageBanner::hide(); });
    now.timer = timer;
    timer->start(kShown);
    root->addLayer(layer);
    announce(view);
}

void MessageBanner::hide() {
    Shown& now = shown();
    // The layer outlives this call, so a timer left running could still fire and hide a newer
    // banner.
    if (now.timer) now.timer->stop();
    if (now.layer) {
        now.layer->hide();
        // Deletion is deferred because the call may come from the card's own mouse handler or the
        // layer's timer.
        now.layer->deleteLater();
    }
    now = {};
}

std::optional<qint64> MessageBanner::chat() {
    return shown().chat;
}

BannerView* MessageBanner::current() {
    return shown().view;
}
