/*
 * Builds the code page and runs each attempt against the AppState, which decides the outcome; the
 * screen reacts to the UnlockResult it gets back. A pad's done signal goes through submit to
 * attempt, while biometric tries run through startBiometric to biometricAttempt. These are
 * coroutines, so after a wait they check a QPointer to the screen before touching its members.
 * With an area in its options the screen closes itself with a bool, which unlockArea and
 * confirmLockCode await; without one it is the program lock and does not close itself.
 */
#include "ui/lock/lock_screen.h"

#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "core/app/bug_log.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/calls/call_ring.h"
#include "core/safety/panic_recorder.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/lock/pattern_pad.h"
#include "ui/lock/pin_pad.h"
#include "ui/safety/hold_to_panic.h"
#include "ui/safety/panic_black.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kMaxWidth = 360;
constexpr int kMessageHeight = 22;

QColor white(qreal alpha = 1.0) {
    QColor colour = AppColors::onBrand();
    colour.setAlphaF(alpha);
    return colour;
}

// Finished tasks for the callbacks in followPanic. Those lambdas are plain functions that return a
// task, so they need one to hand back when their target is gone.
QCoro::Task<UnlockResult> answerWrong() { co_return UnlockResult::Wrong; }
QCoro::Task<void> nothingToStop() { co_return; }

}  // namespace

LockScreen::LockScreen(AppState& state, LockScreenOptions options, QWidget* parent)
    : QWidget(parent), m_state(state), m_options(std::move(options)) {
    setObjectName(QStringLiteral("lock-screen"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget(this);
    m_stack->addWidget(m_content);
    auto* outer = new QVBoxLayout(m_content);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* scroll = clearScrollArea(m_content);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(24, 32, 24, 32);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Read once, here: a method changed later does not swap the pad of a screen that already
    // exists. Any value other than "pattern" gets the PIN pad.
    const bool pattern = m_state.lockConfig().method == QLatin1String("pattern");
    layout->addWidget(new IconView(Icon::Lock, 40, [] { return white(); }, column), 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    auto* title = new TextLabel(m_options.title, AppFonts::font(20, QFont::Bold), [] { return white(); }, column);
    title->setObjectName(QStringLiteral("lock-title"));
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addSpacing(6);
    auto* prompt = new TextLabel(pattern ? QStringLiteral("Draw your pattern") : QStringLiteral("Enter your PIN"),
                                 AppFonts::body(), [] { return white(0.7); }, column);
    prompt->setObjectName(QStringLiteral("lock-prompt"));
    prompt->setAlignment(Qt::AlignHCenter);
    layout->addWidget(prompt);
    layout->addSpacing(28);
    if (pattern) {
        auto* pad = new PatternPad(true, 4, column);
        connect(pad, &PatternPad::done, this, &LockScreen::submit);
        layout->addWidget(pad, 0, Qt::AlignHCenter);
    } else {
        auto* pad = new PinPad(true, 4, column);
        connect(pad, &PinPad::done, this, &LockScreen::submit);
        layout->addWidget(pad, 0, Qt::AlignHCenter);
    }
    layout->addSpacing(16);
    m_messageLabel = new TextLabel(QString(), AppFonts::font(14, QFont::DemiBold),
                                   &AppColors::brandMessage, column);
    m_messageLabel->setObjectName(QStringLiteral("lock-message"));
    m_messageLabel->setAlignment(Qt::AlignCenter);
    // The fixed height keeps the page from shifting when a message appears or clears.
    m_messageLabel->setFixedHeight(kMessageHeight);
    layout->addWidget(m_messageLabel);
    // Where biometrics are ruled out no button is built and m_biometricButton stays null, which
    // offerBiometric tests.
    if (biometricAllowed()) {
        auto* button = new LightTextButton(QStringLiteral("Use fingerprint / face"), Icon::Fingerprint, column);
        button->setObjectName(QStringLiteral("lock-biometric"));
        connect(button, &QPushButton::clicked, this, &LockScreen::startBiometric);
        // Shown once the device says it can confirm someone; this desktop has no such service.
        button->hide();
        m_biometricButton = button;
        layout->addSpacing(8);
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    // Only a screen for an area can be cancelled; the program lock offers no way past the code.
    if (m_options.area) {
        auto* cancel = new LightTextButton(QStringLiteral("Cancel"), std::nullopt, column);
        cancel->setObjectName(QStringLiteral("lock-cancel"));
        connect(cancel, &QPushButton::clicked, this, [this] { close(false); });
        layout->addSpacing(8);
        layout->addWidget(cancel, 0, Qt::AlignHCenter);
    }
    pageLayout->addStretch(1);
    pageLayout->addWidget(new Narrow(column, kMaxWidth));
    pageLayout->addStretch(1);
    scroll->setWidget(page);

    m_wait = new ClockTimer(this);
    // The end of a back-off: until this runs, m_trying is still set from the attempt that started
    // the wait and submit drops every code.
    connect(m_wait, &ClockTimer::timeout, this, [this] {
        setMessage(QString());
        m_trying = false;
    });

    Session* session = m_state.session();
    if (!m_options.area && session) {
        // the hold-to-panic button, at the top right of the program lock
        m_panic = new LockScreenPanic(*session, m_content);
        m_panic->raise();
        // Kept in m_panicSource, a QPointer, so that followPanic sees null once the object is
        // gone. The direct call to followPanic covers a discreet recording that was already
        // running before this screen was built and so sends no signal for it.
        PanicV2* panic = &session->panicV2();
        m_panicSource = panic;
        connect(panic, &PanicV2::changed, this, &LockScreen::followPanic);
        followPanic();
    }
    if (m_options.retryBiometric)
        connect(m_options.retryBiometric, &BioTrigger::raised, this, [this] { startBiometric(); });
    // After the first frame.
    QTimer::singleShot(0, this, [this] { BugLog::runUncaught(offerBiometric()); });
}

// All three must hold: this screen offers biometrics, the user's configuration turns them on, and
// no wipe code is set. startBiometric asks again each time, so a changed configuration counts at
// the next try.
bool LockScreen::biometricAllowed() const {
    const LockConfig& config = m_state.lockConfig();
    return m_options.biometric && config.biometric && !config.hasWipe;
}

// Adding 59 before dividing rounds up: 90 gives 149 / 60 = 2 minutes, 121 gives 180 / 60 = 3,
// while 89 is still told in seconds. Zero or less reads as one second.
QString LockScreen::waitText(qint64 seconds) {
    if (seconds >= 90) return QStringLiteral("%1 minutes").arg((seconds + 59) / 60);
    return countText(std::max<qint64>(seconds, 1), QStringLiteral("second"), QStringLiteral("seconds"));
}

void LockScreen::setMessage(const QString& text) {
    m_message = text;
    m_messageLabel->setText(text);
}

// The signal goes out first, then the route closes with the same bool as its result. On a screen
// that is not on a navigator's route only the signal is sent.
void LockScreen::close(bool unlocked) {
    emit finished(unlocked);
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, unlocked);
}

// A code that arrives during a check or a back-off is dropped, not queued, so at most one attempt
// from the pad runs at a time.
void LockScreen::submit(const QString& code) {
    if (m_trying) return;
    BugLog::runUncaught(attempt(code));
}

// Takes the code by value because the coroutine can outlive the string that submit was given.
// m_trying is set for the whole attempt, and each way out on a live screen clears it except the
// last, where the wait timer does so.
QCoro::Task<void> LockScreen::attempt(QString code) {
    m_trying = true;
    setMessage(QString());
    QPointer<LockScreen> self(this);
    UnlockResult result = UnlockResult::Wrong;
    try {
        result = co_await m_state.tryCode(std::move(code), m_options.area);
    } catch (const std::exception& error) {
        // The screen may have been destroyed during the wait, so this test comes before any member
        // is used, on the failure path as well as after the try block.
        if (!self) co_return;
        m_trying = false;
        setMessage(failureText(QStringLiteral("Couldn't check the code."), error));
        co_return;
    }
    if (!self) co_return;
    switch (result) {
    case UnlockResult::Unlocked:
        m_trying = false;
        if (m_options.area) close(true);
        co_return;
    case UnlockResult::Wiped:
        m_trying = false;
        // The root now shows the welcome screen; every page above it goes.
        if (m_options.area)
            if (Navigator* root = Navigator::root(this)) root->popUntil([](Route*) { return false; });
        co_return;
    case UnlockResult::Wrong:
    case UnlockResult::Wait:
        break;
    }
    // Wrong and Wait are handled alike from here, since the time stored in the state tells them
    // apart: a wrong code that sets off a back-off shows the wait at once, and a Wait whose time
    // has just run out shows the plain message.
    const std::optional<QDateTime>& until = m_state.waitUntil();
    const qint64 remainingMs = until ? Clock::now().msecsTo(*until) : 0;
    if (remainingMs <= 0) {
        setMessage(QString::fromUtf8(kWrongCode));
        m_trying = false;
        co_return;
    }
    // Codes entered meanwhile are dropped: trying stays set until the time has passed.
    setMessage(QStringLiteral("Too many wrong codes. Try again in %1.").arg(waitText((remainingMs + 999) / 1000)));
    // The timer gets the exact remainder while the text rounds up to whole seconds: 61200 ms reads
    // as (61200 + 999) / 1000 = 62 seconds. The message therefore never names less time than is
    // left.
    m_wait->start(std::chrono::milliseconds(remainingMs));
}

// Asks the device only if there is a button to show or hide. The automatic first try then goes
// through startBiometric, with the same conditions as a click on the button.
QCoro::Task<void> LockScreen::offerBiometric() {
    QPointer<LockScreen> self(this);
    if (m_biometricButton) {
        const bool available = co_await m_state.biometricAvailable();
        if (!self) co_return;
        m_biometricButton->setVisible(available);
    }
    startBiometric();
}

// Shared by the button, the retry trigger and the automatic first try, so the conditions sit here.
// Nothing starts while another biometric attempt is busy, while the callOnTop callback answers
// true or while a call is connecting; such a request is dropped, and a later click or trigger has
// to ask again.
void LockScreen::startBiometric() {
    if (m_state.biometricBusy() || !biometricAllowed()) return;
    if (m_options.callOnTop && m_options.callOnTop()) return;
    if (CallRing::instance().connecting()) return;
    BugLog::runUncaught(biometricAttempt());
}

QCoro::Task<void> LockScreen::biometricAttempt() {
    QPointer<LockScreen> self(this);
    // A failed or refused attempt shows no message; the pad stays usable, as m_trying is not
    // touched here.
    const bool unlocked = co_await m_state.tryBiometric(m_options.area);
    // The program lock goes by itself once the state is unlocked.
    if (self && unlocked && m_options.area) close(true);
}

// Brings the stack in line with the recording, and runs at construction and on each change. With
// no source the cast gives null, which counts as not discreet, so the normal page shows.
void LockScreen::followPanic() {
    auto* panic = qobject_cast<PanicV2*>(m_panicSource.data());
    const bool discreet = panic && panic->discreet();
    if (discreet && !m_black) {
        QPointer<AppState> state(&m_state);
        QPointer<PanicV2> source(panic);
        // The black screen can hold these callbacks longer than the objects behind them live, so
        // they capture QPointers. Calling tryCode without an area makes a code entered there count
        // for the program lock, just as on the normal page.
        PanicBlack::CodeCheck check = [state](QString code) -> QCoro::Task<UnlockResult> {
            if (!state) return answerWrong();
            return state->tryCode(std::move(code));
        };
        PanicBlack::Stop stop = [source]() -> QCoro::Task<void> {
            if (!source) return nothingToStop();
            return source->stopFromLock();
        };
        m_black = new PanicBlack(m_state.lockConfig().method, std::move(check), std::move(stop),
                                 PanicBlack::kPadShown, this);
        m_stack->addWidget(m_black);
        // the recording's own line (an alarm without sound says so) shows on the black screen
        if (Session* session = m_state.session()) {
            QPointer<PanicRecorder> recorder(&session->panic());
            QPointer<PanicBlack> black(m_black);
            auto follow = [recorder, black] {
                if (recorder && black) black->setNote(recorder->statusLine());
            };
            // m_black is the context object, so the connection ends with the black screen. The
            // call after it fills in the line as it stands now, without waiting for the next
            // change.
            connect(recorder, &PanicRecorder::changed, m_black, follow);
            follow();
        }
    }
    if (discreet) {
        m_stack->setCurrentWidget(m_black);
    } else {
        // The normal page becomes current before the black one is given up. deleteLater leaves the
        // deletion to the event loop, because the change may have been set off from within the
        // black screen itself.
        m_stack->setCurrentWidget(m_content);
        if (m_black) m_black->deleteLater();
    }
}

void LockScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::brandGround());
}

// The panic button is in no layout and has to be placed by hand: 12 from the right edge, 8 from
// the top. adjustSize comes first because the position depends on the width. Its parent m_content
// fills this widget without margins, so the screen's own width can be used.
void LockScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_panic) {
        m_panic->adjustSize();
        m_panic->move(width() - 12 - m_panic->width(), 8);
        m_panic->raise();
    }
}

// ---- Openers ----

QCoro::Task<bool> unlockArea(QWidget* context, AppState& state, QString area, QString title) {
    if (!state.needsUnlock(area)) co_return true;
    Navigator* navigator = Navigator::root(context);
    if (!navigator) co_return false;
    // The state may go away while the page is open, so it is reached only through this pointer
    // after the wait.
    QPointer<AppState> alive(&state);
    auto* screen = new LockScreen(state, LockScreenOptions{area, title, true, nullptr, {}});
    const QVariant result = co_await navigator->pushForResult(screen, QStringLiteral("lock"), RouteKind::FullscreenDialog);
    // Unlocked meanwhile by other means, or the lock was turned off, counts too; after the wipe code erased
    // every account there is nothing left to open.
    if (!alive || alive->accounts().isEmpty()) co_return false;
    co_return result.toBool() || !alive->needsUnlock(area);
}

QCoro::Task<bool> confirmLockCode(QWidget* context, AppState& state, bool biometric) {
    if (!state.lockConfig().enabled) co_return true;
    Navigator* navigator = Navigator::root(context);
    if (!navigator) co_return false;
    const QString area = QString::fromLatin1(AppState::kConfirmArea);
    QPointer<AppState> alive(&state);
    // Drops an unlock left over from an earlier confirmation before the page opens, so that it
    // cannot stand in for the answer.
    state.forgetUnlocked(area);
    auto* screen = new LockScreen(
        state, LockScreenOptions{area, QStringLiteral("Enter your current code"), biometric, nullptr, {}});
    const QVariant result = co_await navigator->pushForResult(screen, QStringLiteral("lock-confirm"),
                                                              RouteKind::FullscreenDialog);
    // Every confirmation asks afresh.
    if (alive) alive->forgetUnlocked(area);
    // Unlike unlockArea, only the page's own answer counts: cancelling gives false whatever the
    // state says. While the lock is on, having no navigator to ask through also gives false.
    co_return result.toBool();
}

// Without an area the page has no Cancel button and never emits finished. Biometrics are offered
// here but still depend on the lock configuration.
QWidget* makeLockScreen(AppState& state, const LockScreenArgs& args) {
    return new LockScreen(state, LockScreenOptions{std::nullopt, args.title, true, args.bioTrigger, args.callOverLock});
}
