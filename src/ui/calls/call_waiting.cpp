/*
 * Draws the raised card for a waiting one-to-one call and decides when the banner holds one. The
 * first show finds the engine and connects its change signal; from then on the follow step
 * compares the engine's state with what is on show and rebuilds only when the two differ. A tap on
 * the card goes straight to the engine, and the card leaves once the engine reports that the call
 * no longer waits. The shadow's margin is shared by the card's layout, its painting and the
 * banner's spacing, so the three have to agree.
 */
#include "ui/calls/call_waiting.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/session/session.h"
#include "ui/calls/call_haptic.h"
#include "ui/kit/round_button.h"
#include "ui/kit/shadow.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kElevation = 6;

// A round button of 42 (a white icon of 22 with 10 of padding) on a fixed colour.
RoundIconButton* discButton(Icon icon, std::function<QColor()> fill, std::function<QColor()> ink, const QString& label,
                            const QString& key) {
    auto* button = new RoundIconButton(icon, 42, 22, RoundIconButton::Look::Filled);
    button->setFill(std::move(fill));
    button->setInk(std::move(ink));
    button->setObjectName(key);
    button->setAccessibleName(label);
    button->setToolTip(label);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

CallWaitingCard::CallWaitingCard(const QString& name, bool video, std::function<void()> answer,
                                 std::function<void()> decline, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("call-waiting-card"));
    auto* row = new QHBoxLayout(this);
    const int m = shadow::margin(kElevation);
    // The widget is larger than the visible card by the shadow's margin on each side, so the
    // margin is added to the padding to keep the contents inside the painted card.
    row->setContentsMargins(14 + m, 10 + m, 12 + m, 10 + m);
    row->setSpacing(12);
    row->addWidget(new IconView(video ? Icon::Videocam : Icon::Phone, 24, [] { return QColor(Qt::white); }));
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* who = new ElidedLabel(name, AppFonts::font(15, QFont::Bold), [] { return QColor(Qt::white); });
    who->setObjectName(QStringLiteral("call-waiting-name"));
    words->addWidget(who);
    // 0xCC is an alpha of 204 out of 255, so this line is white at 80 percent, dimmer than the
    // name above it.
    auto* what = new ElidedLabel(video ? QStringLiteral("Video call · Answer ends this call")
                                       : QStringLiteral("Voice call · Answer ends this call"),
                                 AppFonts::font(12), [] { return QColor::fromRgba(0xCCFFFFFF); });
    what->setObjectName(QStringLiteral("call-waiting-text"));
    words->addWidget(what);
    // The stretch of 1 gives the words the spare width and keeps both buttons at the right edge.
    row->addLayout(words, 1);
    RoundIconButton* no = discButton(Icon::CallEnd, [] { return AppColors::fixedRed(); }, [] { return QColor(Qt::white); },
                                     QStringLiteral("Decline"),
                                     QStringLiteral("call-waiting-decline"));
    connect(no, &QAbstractButton::clicked, this, [decline = std::move(decline)] {
        // Calling an empty std::function throws, so a card built without a callback ignores the
        // tap.
        if (decline) decline();
    });
    RoundIconButton* yes = discButton(video ? Icon::Videocam : Icon::Phone, [] { return AppColors::callAccent(); },
                                      [] { return AppColors::onGood(); }, QStringLiteral("Answer"), QStringLiteral("call-waiting-answer"));
    connect(yes, &QAbstractButton::clicked, this, [answer = std::move(answer)] {
        if (answer) answer();
    });
    row->addWidget(no);
    row->addWidget(yes);
}

void CallWaitingCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int m = shadow::margin(kElevation);
    // Takes off the same margin that the constructor added, which leaves the shadow room inside
    // the widget's own rectangle.
    const QRectF card = QRectF(rect()).adjusted(m, m, -m, -m);
    shadow::paint(painter, card, 16, kElevation);
    QPainterPath path;
    path.addRoundedRect(card, 16, 16);
    painter.fillPath(path, AppColors::callCard());
}

CallWaitingBanner::CallWaitingBanner(Session& session, std::function<QCoro::Task<void>()> endOther, QWidget* parent)
    : QWidget(parent), m_session(&session), m_endOther(std::move(endOther)) {
    setObjectName(QStringLiteral("call-waiting-banner"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // With Maximum the size hint caps the height, so an empty column with zero margins takes no
    // room.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

void CallWaitingBanner::showEvent(QShowEvent*) {
    if (m_lookedUp) return;
    m_lookedUp = true;
    if (m_session) m_one = callsIfAny(*m_session);
    if (m_one) connect(m_one, &CallManager::changed, this, &CallWaitingBanner::follow);
    // A call may already be waiting before the signal is connected, so the state is read once
    // here.
    follow();
}

// Acts only on a change of the wanted state. When a call starts to wait there is one pulse and a
// new card; further signals while it still rings do neither; when it stops ringing or waiting the
// card goes, with no pulse.
void CallWaitingBanner::follow() {
    const bool wanted = m_one && m_one->waiting() && m_one->status() == CallStatus::ringingIn;
    if (wanted && !m_shown) call_haptic::pulse();
    if (wanted == m_shown) return;
    m_shown = wanted;
    rebuild();
}

void CallWaitingBanner::rebuild() {
    delete m_card;
    m_card = nullptr;
    if (!m_shown || !m_one) {
        layout()->setContentsMargins(0, 0, 0, 0);
        updateGeometry();
        return;
    }
    const int m = shadow::margin(kElevation);
    // The card brings its own shadow margin, so the banner adds only the rest of the 12 at the
    // sides and 8 on top: a margin of 5 would give 7 + 5 = 12. A margin larger than the gap is
    // clamped to 0 here.
    layout()->setContentsMargins(qMax(0, 12 - m), qMax(0, 8 - m), qMax(0, 12 - m), 0);
    const std::optional<qint64> chatId = m_one->chatId();
    const std::optional<ChatInfo> chat = m_session && chatId ? m_session->chatById(*chatId) : std::nullopt;
    // The callbacks hold a guarded pointer and a copy of the ending function rather than the
    // banner; once the engine is destroyed the pointer is null and a tap does nothing.
    QPointer<CallManager> one = m_one;
    std::function<QCoro::Task<void>()> endOther = m_endOther;
    m_card = new CallWaitingCard(
        chat ? chat->name() : QStringLiteral("Someone"), m_one->video(),
        [one, endOther] {
            if (one) runDetached(one->answerOverOtherCall(endOther), "call");
        },
        [one] {
            if (one) runDetached(one->decline(), "call");
        });
    layout()->addWidget(m_card);
    updateGeometry();
}
