/*
 * Stacks full-size covers over the root's content and draws the bar that leads back to a call. The
 * page host keeps one page stretched to its own size and raises its cover over it for as long as
 * StoreCrypt reports a conversion, leaving the page itself alone. The connecting cover runs one
 * action supplied by its owner, from its button or from a timer that stays idle until the first
 * answer time is set.
 */
#include "ui/shell/root_covers.h"

#include <QPainter>
#include <algorithm>
#include <chrono>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/call_ring.h"
#include "core/store/store_crypt.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/zuli_logo.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

StoreUpdateOverlay::StoreUpdateOverlay(QWidget* parent) : QWidget(parent) {
    auto* title = new TextLabel(QStringLiteral("Updating your chats…"), AppFonts::headingTitle(),
                                [] { return AppColors::ink(); });
    auto* line = new TextLabel(QStringLiteral("Just this once. It only takes a moment."), AppFonts::body(),
                               [] { return AppColors::muted(); });
    line->setAlignment(Qt::AlignHCenter);
    line->setWordWrap(true);
    m_cover = centredPage({new Spinner(40, 4, [] { return AppColors::primary(); }), title, line}, {20, 8});
    m_cover->setParent(this);
    m_cover->setObjectName(QStringLiteral("store-update-cover"));
    StoreCrypt& crypt = StoreCrypt::instance();
    connect(&crypt, &StoreCrypt::convertingChanged, this, &StoreUpdateOverlay::follow);
    // The signal reports changes alone, so the present value is applied by hand; a conversion
    // already running when the overlay is built would otherwise stay uncovered.
    follow(crypt.converting());
}

// Takes ownership through the parent. The page must not be null, nor the one already held: that
// one is hidden and deleted below as the old page.
void StoreUpdateOverlay::setPage(QWidget* page) {
    QWidget* old = m_page;
    m_page = page;
    // Reparenting hides a widget and puts it on top of its new siblings, so the page needs an
    // explicit show and the cover has to be raised again.
    page->setParent(this);
    page->setGeometry(rect());
    page->show();
    m_cover->raise();
    // The old page may be the one whose button led here (a screen that ends itself): it goes once that
    // handler has returned.
    if (old) {
        old->hide();
        old->deleteLater();
    }
}

// Asks for the cover's own hidden flag, since isVisible would also be false whenever the window
// around it is not shown.
bool StoreUpdateOverlay::covering() const { return !m_cover->isHidden(); }

void StoreUpdateOverlay::follow(bool converting) {
    m_cover->setVisible(converting);
    if (converting) m_cover->raise();
}

void StoreUpdateOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_page) m_page->setGeometry(rect());
    // No layout manages these two, and the cover is resized even while hidden so that it fits when
    // a conversion starts.
    m_cover->setGeometry(rect());
}

QWidget* makePrivacyCover(QWidget* parent) {
    QWidget* cover = centredPage({new ZuliLogo(72)});
    cover->setParent(parent);
    cover->setObjectName(QStringLiteral("privacy-cover"));
    cover->setAccessibleName(QStringLiteral("Quilvaret"));
    return cover;
}

namespace {

constexpr int kBarHeight = 40;
constexpr int kBarSides = 16;
constexpr int kCallIcon = 18;
constexpr int kIconGap = 8;

QString backToCallText() { return QStringLiteral("Back to the call"); }

}  // namespace

BackToCallBar::BackToCallBar(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("lock-back-to-call"));
    setAccessibleName(backToCallText());
    setText(backToCallText());
    setCursor(Qt::PointingHandCursor);
    setFont(AppFonts::font(14, QFont::DemiBold));
}

QSize BackToCallBar::sizeHint() const {
    const int textWidth = QFontMetrics(font()).horizontalAdvance(text());
    return {kBarSides * 2 + kCallIcon + kIconGap + textWidth, kBarHeight};
}

void BackToCallBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The theme's green, with the ink that reads on it in each theme.
    painter.setBrush(AppColors::good());
    // At the usual height of 40 the radius is 20, a full pill; from a height of 48 up it stays at
    // 24.
    const qreal radius = std::min(24.0, height() / 2.0);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    painter.setPen(AppColors::onGood());
    const QRect icon(kBarSides, (height() - kCallIcon) / 2, kCallIcon, kCallIcon);
    painter.setFont(AppIcons::font(kCallIcon));
    painter.drawText(icon, Qt::AlignCenter, AppIcons::glyph(Icon::Call));
    painter.setFont(font());
    // QRect::right() is the last column inside the rectangle, hence the + 1. The icon spans 16 to
    // 33, so the words start at 42, and a width taken from sizeHint leaves them exactly the
    // measured text width.
    const QRect words(icon.right() + 1 + kIconGap, 0, width() - icon.right() - 1 - kIconGap - kBarSides, height());
    painter.drawText(words, Qt::AlignVCenter | Qt::AlignLeft, text());
}

ConnectingCover::ConnectingCover(std::function<void()> end, QWidget* parent)
    : QWidget(parent), m_end(std::move(end)), m_timer(new ClockTimer(this)) {
    setObjectName(QStringLiteral("call-connecting"));
    auto* title = new TextLabel(QStringLiteral("Connecting the call…"), AppFonts::mediumTitle(),
                                [] { return AppColors::ink(); });
    auto* unlock = new TextButton(QStringLiteral("Unlock instead"));
    unlock->setObjectName(QStringLiteral("call-connecting-unlock"));
    QWidget* page = centredPage({new Spinner(40, 4, [] { return AppColors::primary(); }), title, unlock}, {20, 28});
    page->setParent(this);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(page);
    connect(unlock, &QPushButton::clicked, this, [this] { m_end(); });
    // Neither path hides the cover or stops the timer; that is left to the action, which must not
    // be empty because calling an empty std::function throws.
    connect(m_timer, &ClockTimer::timeout, this, [this] { m_end(); });
}

void ConnectingCover::setAnswerTime(const QDateTime& answered) {
    // The same answer time may be passed repeatedly while the timer runs without restarting it; a
    // different one re-arms it.
    if (m_answered == answered && m_timer->isActive()) return;
    m_answered = answered;
    // Counts from the answer, not from this call: of 15 s, an answer 4 s ago leaves 11 s, and one
    // 20 s ago gives -5 s, which is raised to 0.
    const qint64 left = CallRing::kConnectingMs - answered.msecsTo(Clock::now());
    m_timer->start(std::chrono::milliseconds(std::max<qint64>(0, left)));
}
