/*
 * Turns a press held for a set time into the start of a discreet panic recording, and places that
 * button on the lock screen and in the chat list. Mouse, keys and screen readers all end in
 * down(), up() or longPress(). down() sets a run going, frame() works out the ring's share from
 * the clock, and a full ring calls fire(), which waits for the start and hands its answer to the
 * owner's callbacks. The two owners share one pattern: a hint line that shows a note for a while
 * and then goes back to its resting text. The owner can delete the button while the start is
 * pending, so code after a wait must check for that first.
 */
#include "ui/safety/hold_to_panic.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/safety/panic_recorder.h"
#include "core/safety/sos_hold.h"
#include "core/session/session.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

using namespace std::chrono_literals;

// This sets how often the ring is redrawn, about 60 times a second, and not how fast it fills:
// frame() takes the progress from the clock.
constexpr std::chrono::milliseconds kFrame{16};
const QString kHoldAction = QStringLiteral("Hold");

// Screen readers meet the button as one pressable element whose second action starts the alarm at once.
class HoldToPanicAccessible : public QAccessibleWidget {
public:
    explicit HoldToPanicAccessible(HoldToPanic* button) : QAccessibleWidget(button, QAccessible::Button) {}
    // With no children reported, a screen reader stops at the button itself.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QStringList actionNames() const override { return {pressAction(), kHoldAction}; }
    void doAction(const QString& name) override {
        if (name == kHoldAction) {
            // This goes round the ring and calls fire(false), so no later lift is expected or
            // swallowed.
            button()->longPress();
        } else if (name == pressAction()) {
            // a press is a short touch: it only shows how long to hold
            QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
            // Both events are delivered at once, one after the other, so no frame can run between
            // them. The ring is still at 0 when up() looks at it, which makes the pair a tap.
            // While an alarm is on, down() gives the tap itself and up() finds no hold to end.
            QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
            QCoreApplication::sendEvent(button(), &down);
            QCoreApplication::sendEvent(button(), &up);
        }
    }

private:
    HoldToPanic* button() const { return static_cast<HoldToPanic*>(widget()); }
};

// Qt asks installed factories with the names of an object's class and its base classes. Returning
// null for other names leaves those widgets to their usual interfaces.
QAccessibleInterface* holdToPanicFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("HoldToPanic"))
        if (auto* button = qobject_cast<HoldToPanic*>(object)) return new HoldToPanicAccessible(button);
    return nullptr;
}

// A key held down sends a stream of repeated presses and releases. Counting them would end and
// restart the hold many times a second, so just the first press and the real lift pass.
bool isPressKey(const QKeyEvent* event) {
    return !event->isAutoRepeat() &&
           (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter);
}

}  // namespace

HoldToPanic::HoldToPanic(Session& session, Settings settings, QWidget* parent)
    : QWidget(parent),
      m_settings(std::move(settings)),
      m_panic(&session.panicV2()),
      m_recorder(&session.panic()),
      m_hold(SosHold::duration()) {
    // The static makes the installation happen once for the whole program, however many buttons
    // are built.
    static const bool installed = [] {
        QAccessible::installFactory(holdToPanicFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("hold-to-panic"));
    setFixedSize(m_settings.size, m_settings.size);
    // reached with Tab; a click does not leave a focus ring on it
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(accessibleLabel());
    m_frame = new ClockTimer(this);
    // The timer is started by runTo() and again by frame() itself as long as a run goes on.
    connect(m_frame, &ClockTimer::timeout, this, &HoldToPanic::frame);
    // Nothing on the button changes with the alarm; it only repaints.
    connect(m_recorder, &PanicRecorder::changed, this, qOverload<>(&QWidget::update));
}

HoldToPanic::~HoldToPanic() = default;

bool HoldToPanic::alarmOn() const { return m_recorder && (m_recorder->recording() || m_recorder->starting()); }

QString HoldToPanic::accessibleLabel() const {
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(m_hold).count();
    return QStringLiteral("Panic alarm. Hold for %1 to start").arg(SosHold::words(seconds));
}

// Rounding up makes the count reach 0 just as the ring closes. With a 3 second hold and the ring
// at 0.5, 1.5 seconds are left and the face says 2. The tiny 1e-9 keeps a rounding error from
// turning an exact 2 into a 3.
QString HoldToPanic::face() const {
    if (m_ring <= 0) return QStringLiteral("SOS");
    const double seconds = std::chrono::duration<double>(m_hold).count();
    return QString::number(static_cast<int>(std::ceil(seconds - m_ring * seconds - 1e-9)));
}

void HoldToPanic::longPress() {
    if (alarmOn()) return;
    BugLog::runUncaught(fire(false));
}

void HoldToPanic::down() {
    // A new press after a completed hold means its lift was lost (a key held while the page changed lets go
    // where focus went); this press's own lift must not be taken for that one.
    m_byFinger = false;
    if (alarmOn()) {
        if (m_settings.tap) m_settings.tap();
        return;
    }
    m_holding = true;
    m_lastWhole = 0;
    // The ring is reset before runTo(), which takes the current ring as the start of the run. A
    // press during the run back therefore begins a full hold again and gets no credit for the
    // earlier one.
    setRing(0);
    runTo(Run::forward);
}

// A lift means one of three things: the end of a hold that already fired, which is swallowed; a
// lift without a hold, after a hide or a press during an alarm, which does nothing; or a hold
// given up, which runs the ring back.
void HoldToPanic::up() {
    if (m_byFinger) {
        // the lift after a completed hold
        m_byFinger = false;
        return;
    }
    if (!m_holding) return;
    m_holding = false;
    if (m_ring >= 1) return;
    // With a 3 second hold the limit is 0.15 of it, 450 ms. A lift before that also calls tap; a
    // later one just lets the ring run back.
    const bool short_ = m_ring < kTapShare;
    runTo(Run::back);
    if (short_ && m_settings.tap) m_settings.tap();
}

// Notes where the ring stands and the time, so that frame() can work out any later position from
// these two alone.
void HoldToPanic::runTo(Run run) {
    m_run = run;
    m_runFrom = m_ring;
    m_runSince = Clock::now();
    if (run == Run::still)
        m_frame->stop();
    else
        m_frame->start(kFrame);
}

// Works from the time since the run began and not from a count of frames, so late or dropped
// frames do not make the hold longer.
void HoldToPanic::frame() {
    const double elapsed = static_cast<double>(m_runSince.msecsTo(Clock::now()));
    if (m_run == Run::forward) {
        // From 0 with a hold of 3000 ms, 1500 ms gives 0.5. setRing() cuts an overshoot, such as
        // 3010 ms, to exactly 1, which the test below relies on.
        setRing(m_runFrom + elapsed / static_cast<double>(m_hold.count()));
        const int whole = static_cast<int>(std::floor(m_ring * std::chrono::duration<double>(m_hold).count() + 1e-9));
        // one tick a completed second; the desktop has no haptics, so the count is all there is
        if (whole != m_lastWhole) m_lastWhole = whole;
        if (m_ring >= 1) {
            // The run ends before fire(), so no further frame can start the alarm twice. The ring
            // stays full until the start has answered and fire() sets it to 0.
            m_run = Run::still;
            if (m_holding) BugLog::runUncaught(fire(true));
            return;
        }
    } else if (m_run == Run::back) {
        // The way back takes kRunBack from wherever it begins: from 0.5, 50 of the 200 ms give 0.5
        // - 0.5 * 50 / 200 = 0.375.
        setRing(m_runFrom - m_runFrom * elapsed / static_cast<double>(kRunBack.count()));
        if (m_ring <= 0) {
            m_run = Run::still;
            return;
        }
    } else {
        return;
    }
    // Reached while a run is still under way; the returns above ask for no further frame.
    m_frame->start(kFrame);
}

void HoldToPanic::setRing(double value) {
    const double clamped = std::clamp(value, 0.0, 1.0);
    if (clamped == m_ring) return;
    m_ring = clamped;
    update();
}

// Runs up to its first wait inside the caller's frame, so m_holding is already cleared and
// m_byFinger already set when the finger lifts. With byFinger true, the next up() is taken as the
// end of this hold and not as a tap.
QCoro::Task<void> HoldToPanic::fire(bool byFinger) {
    m_holding = false;
    m_byFinger = byFinger;
    QPointer<HoldToPanic> self(this);
    QPointer<PanicV2> panic = m_panic;
    std::optional<QString> result;
    if (panic) {
        // The start marks the alarm discreet at once, before its first wait; what the owner does now (the
        // chat list locks the program) already finds it so.
        QCoro::Task<std::optional<QString>> start = panic->start(true);
        if (m_settings.starting) m_settings.starting();
        result = co_await start;
    }
    // The lock screen or chat list may have gone during the wait, and the members with it. Nothing
    // of this object may be touched before this check.
    if (!self) co_return;
    runTo(Run::still);
    setRing(0);
    if (m_settings.done) m_settings.done(result);
}

void HoldToPanic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = m_settings.size;
    const double stroke = s / 12.0;
    // A pen draws centred on its line, so the box is moved in by half the stroke to keep the ring
    // inside the widget.
    const QRectF ringBox(stroke / 2, stroke / 2, s - stroke, s - stroke);
    QColor track = m_settings.ring();
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, stroke));
    painter.drawEllipse(ringBox);
    if (m_ring > 0) {
        QPen arc(m_settings.ring(), stroke);
        arc.setCapStyle(Qt::FlatCap);
        painter.setPen(arc);
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at
        // 90 * 16 puts the beginning at the top and the minus sign makes it run clockwise: a ring
        // of 0.25 gives -1440, a quarter turn.
        painter.drawArc(ringBox, 90 * 16, -static_cast<int>(std::lround(m_ring * 360 * 16)));
    }
    const double diameter = 0.78 * s;
    const double border = s / 28.0;
    const QRectF circle((s - diameter) / 2 + border / 2, (s - diameter) / 2 + border / 2, diameter - border,
                        diameter - border);
    painter.setPen(QPen(QColor(Qt::white), border));
    painter.setBrush(AppColors::sosFill(m_ring));
    painter.drawEllipse(circle);

    // the text scaled to fit the circle, with a margin
    const QString text = face();
    QFont font = AppFonts::font(s * 0.3, QFont::Bold);
    // For a size of 56 the circle is 43.68 wide, the margins take 8.96 and the borders 4, so 30.72
    // is left for the text. A wider text has its point size cut by the same ratio.
    const double room = diameter - 2 * (0.08 * s) - 2 * border;
    const double wide = QFontMetricsF(font).horizontalAdvance(text);
    if (wide > room && wide > 0) font.setPointSizeF(font.pointSizeF() * room / wide);
    painter.setFont(font);
    painter.setPen(QColor(Qt::white));
    painter.drawText(circle, Qt::AlignCenter, text);
    if (hasFocus()) {
        QColor focus = m_settings.ring();
        painter.setPen(QPen(focus, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
    }
}

void HoldToPanic::mousePressEvent(QMouseEvent* event) {
    // Qt keeps sending a pressed widget the mouse until the button is let go, so sliding off the
    // circle does not end the hold. Other mouse buttons are accepted but do nothing, and the
    // parent does not see them.
    if (event->button() == Qt::LeftButton) down();
    event->accept();
}

void HoldToPanic::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) up();
    event->accept();
}

void HoldToPanic::keyPressEvent(QKeyEvent* event) {
    if (!isPressKey(event)) {
        // Repeats of the hold keys are swallowed here, or they would go up to the parent widgets
        // for as long as the key is down.
        if (event->isAutoRepeat() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
                                      event->key() == Qt::Key_Enter))
            return event->accept();
        return QWidget::keyPressEvent(event);
    }
    down();
    event->accept();
}

void HoldToPanic::keyReleaseEvent(QKeyEvent* event) {
    if (!isPressKey(event)) {
        if (event->isAutoRepeat()) return event->accept();
        return QWidget::keyReleaseEvent(event);
    }
    up();
    event->accept();
}

void HoldToPanic::hideEvent(QHideEvent* event) {
    // a hold does not go on unseen
    if (m_holding) {
        // Clearing m_holding makes the lift that comes later do nothing. A start already asked for
        // is not touched, since fire() has cleared m_holding by then.
        m_holding = false;
        m_run = Run::still;
        m_frame->stop();
        setRing(0);
    }
    QWidget::hideEvent(event);
}

// ---- The lock screen's button and hint ----

LockScreenPanic::LockScreenPanic(Session& session, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("lock-panic"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    HoldToPanic::Settings settings;
    settings.size = 56;
    // The ring takes a function and not a colour, so each repaint asks for the colour of the
    // moment.
    settings.ring = &AppColors::onBrand;
    settings.tap = [this] { showNote(QStringLiteral("Hold for ") + SosHold::words()); };
    settings.done = [this](std::optional<QString> result) { showNote(std::move(result)); };
    m_button = new HoldToPanic(session, std::move(settings), this);
    layout->addWidget(m_button, 0, Qt::AlignHCenter);
    m_hint = new TextLabel(QString(), AppFonts::font(12, QFont::DemiBold), &AppColors::onBrand, this);
    m_hint->setObjectName(QStringLiteral("lock-panic-hint"));
    m_hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_hint->setWordWrap(true);
    m_hint->setFixedWidth(kHintWidth);
    layout->addWidget(m_hint, 0, Qt::AlignHCenter);
    m_noteTimer = new ClockTimer(this);
    connect(m_noteTimer, &ClockTimer::timeout, this, [this] { showNote(std::nullopt); });
    showNote(std::nullopt);
}

QString LockScreenPanic::hint() const { return m_hint->text(); }

// The timer is stopped first, so the end of an earlier note cannot cut this one short. No note
// means the resting line, and that is also what a successful start passes on, so the hint does not
// tell that an alarm runs.
void LockScreenPanic::showNote(std::optional<QString> note) {
    m_noteTimer->stop();
    m_note = std::move(note);
    m_hint->setText(m_note ? *m_note : QStringLiteral("Hold %1 s").arg(SosHold::seconds()));
    if (m_note) m_noteTimer->start(kNoteShown);
    // The hint wraps at a fixed width, so a longer note needs more height.
    adjustSize();
}

// ---- At the top of the chat list ----

ChatListPanic::ChatListPanic(Session& session, AppState& state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("chats-panic"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    m_hint = new TextLabel(QString(), AppFonts::font(12, QFont::DemiBold), &AppColors::muted, this);
    m_hint->setObjectName(QStringLiteral("chats-panic-hint"));
    m_hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(m_hint);
    HoldToPanic::Settings settings;
    settings.size = kSize;
    settings.ring = &AppColors::danger;
    settings.tap = [this] { showNote(QStringLiteral("Hold for ") + SosHold::words()); };
    settings.done = [this](std::optional<QString> result) { showNote(std::move(result)); };
    // The program locks as the alarm starts, so nothing of the chats stays on screen.
    settings.starting = [this] { m_state.relock(); };
    m_button = new HoldToPanic(session, std::move(settings), this);
    row->addWidget(m_button);
    m_noteTimer = new ClockTimer(this);
    connect(m_noteTimer, &ClockTimer::timeout, this, [this] { showNote(std::nullopt); });
    connect(&state, &AppState::changed, this, &ChatListPanic::refresh);
    showNote(std::nullopt);
    refresh();
}

QString ChatListPanic::hint() const { return m_hint->text(); }

bool ChatListPanic::offered() const { return m_state.panicShortcut() && m_state.lockConfig().enabled; }

// Hiding this row also hides the button in it, whose hideEvent() drops a hold under way.
void ChatListPanic::refresh() { setVisible(offered()); }

void ChatListPanic::showNote(std::optional<QString> note) {
    m_noteTimer->stop();
    m_note = std::move(note);
    m_hint->setText(m_note ? *m_note : QStringLiteral("Hold %1 s").arg(SosHold::seconds()));
    if (m_note) m_noteTimer->start(LockScreenPanic::kNoteShown);
}
